#include "cmd/run.h"

int main(int argc, char** argv) {
  return runAgent(std::vector<std::string>(argv + 1, argv + argc));
}
