// Everything the library offers, for programs built on it.
#pragma once

#include "core/bytes.h"
#include "core/data_file.h"
#include "core/fatal.h"
#include "core/platform.h"
#include "core/record_files.h"
#include "core/share.h"
#include "core/stream.h"
#include "core/system.h"
#include "formats/flags.h"
#include "formats/msg_header.h"
#include "formats/node.h"
#include "formats/sysdat1.h"
#include "formats/sysdat2.h"
#include "formats/user_index.h"
#include "formats/users.h"
#include "formats/whoson.h"
