// An anonymous pipe, both ends closed on exec: a child receives an end only where a spawn
// request places it (platform/process.h).
#pragma once

#include "common/error.h"
#include "platform/file.h"

namespace platform {

struct Pipe {
  File read_end;
  File write_end;
};

common::Result<Pipe> create_pipe();

}  // namespace platform
