// The program's standard streams. Another program reads what this one writes, so a reader that
// goes away must not kill the process (the write fails instead), and a stream the parent left
// closed is opened on the null device: otherwise the next file the program opens would take its
// descriptor and receive the output meant for the stream.
#pragma once

#include <string_view>

#include "common/error.h"

namespace platform {

// Ignores SIGPIPE and opens the null device on any of descriptors 0 to 2 that is closed. Call
// once at start, before any file is opened.
void prepare_standard_streams() noexcept;
// Whether standard descriptor `fd` (0, 1 or 2) was closed when prepare_standard_streams ran; it
// has been open on the null device since.
bool standard_stream_was_missing(int fd) noexcept;

// Writes all of `text` in order, one writer at a time per stream.
common::Status write_standard_output(std::string_view text);
common::Status write_standard_error(std::string_view text);

}  // namespace platform
