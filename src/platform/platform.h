// Everything the platform layer offers the rest of the program, lowest
// layer first. The driver and the updater include this one header.
#pragma once

#include "platform/console.h"      // IWYU pragma: export
#include "platform/errors.h"       // IWYU pragma: export
#include "platform/files.h"        // IWYU pragma: export
#include "platform/keys.h"         // IWYU pragma: export
#include "platform/process.h"      // IWYU pragma: export
#include "platform/system.h"       // IWYU pragma: export
#include "platform/text_stream.h"  // IWYU pragma: export
