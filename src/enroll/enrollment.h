#pragma once
// Enrollment and identity in one include: state files, regions, activation,
// registration, claiming and re-registration.

#include "enroll/activation.h"
#include "enroll/claim.h"
#include "enroll/regions.h"
#include "enroll/registration.h"
#include "enroll/reregister.h"
#include "enroll/state_files.h"
