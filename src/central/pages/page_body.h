#pragma once
// What a page's own function gives back: the frame around it (title,
// header, security headers) is drawn by pages.cc, once for every page.

#include <string>

#include "central/http/html.h"

struct PageBody {
  int status = 200;
  std::string title;
  Html body;
  std::string redirect = {};  // not "": answer 303 to this local path instead
};
