// The whole CE subset the system is written against.
#pragma once

#include "ce/base_api.h"
#include "ce/device_api.h"
#include "ce/disk_io.h"
#include "ce/kernel_api.h"
#include "ce/registers.h"
#include "ce/types.h"
#include "ce/registry_api.h"
#include "ce/storage_api.h"
#include "ce/time_api.h"
#include "ce/user_api.h"
#include "ce/wide_string.h"
