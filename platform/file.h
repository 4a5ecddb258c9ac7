// Files: an owned file handle, and buffered reading and writing whose every failure (including
// the one of the final flush and close) is reported. file.cc is the POSIX implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

using common::Result;
using common::Status;

// An open file; closes itself when released (errors of that implicit close are ignored: call
// close() to see them).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open_read(const std::string& path);
  // Creates the file, or truncates an existing one, for writing.
  static Result<File> create(const std::string& path);
  // The same, but a file that it creates is readable and writable by its owner only (and
  // runnable by its owner when `executable`): for files that other users must not change or read.
  static Result<File> create_private(const std::string& path, bool executable);
  // Opens for appending only, creating the file (owner-only, as above) when missing.
  static Result<File> open_append_private(const std::string& path);
  // Takes ownership of an open descriptor (for example one end of a pipe).
  static File from_native_handle(int fd) { return File(fd); }

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  Status write_all(std::span<const std::byte> bytes);
  Status write_all(std::string_view bytes) { return write_all(std::as_bytes(std::span(bytes))); }
  // Writes all of `bytes` at `offset`, leaving the file position alone.
  Status write_all_at(std::span<const std::byte> bytes, uint64_t offset);
  // Reads up to `buffer.size()` bytes; 0 at the end of the file.
  Result<size_t> read_some(std::span<std::byte> buffer);
  // Reads up to `buffer.size()` bytes at `offset`, leaving the file position alone, so that
  // threads can share the handle; 0 at the end of the file.
  Result<size_t> read_some_at(std::span<std::byte> buffer, uint64_t offset) const;
  Result<uint64_t> size() const;
  // Starts writing the bytes in [offset, offset + bytes) to storage without waiting for it, so
  // that a later sync finds little left to do. Only a head start: it makes nothing durable, and
  // where the system has no such call it does nothing.
  Status start_writeback(uint64_t offset, uint64_t bytes);
  // Forces the file's data to stable storage.
  Status sync();
  Status close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes through a fixed-size buffer; nothing is lost silently: a failed write, flush or close is
// returned to the caller.
class BufferedWriter {
 public:
  BufferedWriter(File file, size_t buffer_bytes);
  BufferedWriter(BufferedWriter&& other) noexcept;
  BufferedWriter& operator=(BufferedWriter&& other) noexcept;
  // A writer released without close still writes what it holds, as a close would; an error of
  // that write has nowhere to go (a failed write before it is what the caller reports).
  ~BufferedWriter();

  Status write(std::span<const std::byte> bytes);
  Status write(std::string_view bytes) { return write(std::as_bytes(std::span(bytes))); }
  // Like write, but hands `bytes` to the file straight away (after what the buffer holds) rather
  // than copying them into the buffer: for pieces too large to be worth that copy.
  Status write_through(std::span<const std::byte> bytes);
  Status write_u32_le(uint32_t value);
  Status write_u64_le(uint64_t value);
  Status flush();
  // Flushes, then writes `bytes` over the file at `offset`, for a header that is only known once
  // what follows it is written. Later writes still go to the end.
  Status overwrite_at(uint64_t offset, std::span<const std::byte> bytes);
  // From now on every flush also starts the writeback of the bytes it wrote (a failure of that
  // head start is left to the final sync to report).
  void start_writeback_on_flush() { writeback_ = true; }
  // From now on the bytes handed to the file are also synced to stable storage every few
  // milliseconds, on a thread of the writer's own, so that the sync at close finds little left to
  // do: a sync's cost grows with what is still unsynced. close reports a failure of those syncs.
  // Without a thread to spare, nothing changes.
  void sync_while_writing();
  // Flushes, optionally syncs to stable storage, then closes the file.
  Status close(bool sync = false);
  uint64_t bytes_written() const { return written_; }

 private:
  class BackgroundSync;

  // Writes `bytes` at the end of the file.
  Status write_out(std::span<const std::byte> bytes);
  // Ends the background syncs; their first failure, if any.
  Status stop_background_sync();

  File file_;
  // Not cleared: a large buffer would be touched page by page before the first byte is written.
  std::unique_ptr<std::byte[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;  // bytes handed to the file
  bool writeback_ = false;
  uint64_t writeback_from_ = 0;  // flushed bytes whose writeback has not been started
  std::unique_ptr<BackgroundSync> background_sync_;  // stopped before file_ closes
};

// Reads through a fixed-size buffer.
class BufferedReader {
 public:
  BufferedReader(File file, size_t buffer_bytes);

  // Fills `out` completely; a file that ends first is an error ("failed to fill whole buffer").
  Status read_exact(std::span<std::byte> out);
  Result<uint32_t> read_u32_le();

 private:
  File file_;
  std::vector<std::byte> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace platform
