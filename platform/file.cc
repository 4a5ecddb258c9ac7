/*
 * Gives each POSIX descriptor a single owner and builds buffered writing and reading on top of it.
 * File's methods turn a failed system call into an error made from errno. Written bytes gather in
 * the writer's buffer until a flush or a large piece sends them through write_out, which can also
 * start their writeback in batches. An optional thread syncs the same descriptor meanwhile, so it
 * has to be stopped before that descriptor is closed. Callers who need to learn of late failures
 * must end with close, since the destructors drop them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/little_endian.h"

namespace platform {

File::~File() {
  if (fd_ >= 0)
    ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    // Leaving -1 behind keeps the source's destructor from closing the descriptor that this object
    // now owns.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<File> File::open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return common::fail_errno(errno);
  return File(fd);
}

Result<File> File::create(const std::string& path) {
  // The process's umask trims 0666. O_CLOEXEC keeps the descriptor out of programs started by
  // exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return common::fail_errno(errno);
  return File(fd);
}

Result<File> File::create_private(const std::string& path, bool executable) {
  // The mode counts only when open creates the file; one that already exists is truncated and
  // keeps its permissions.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0700 : 0600);
  if (fd < 0)
    return common::fail_errno(errno);
  return File(fd);
}

Result<File> File::open_append_private(const std::string& path) {
  // With O_APPEND the system moves to the current end before every write, so other appenders'
  // bytes are not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return common::fail_errno(errno);
  return File(fd);
}

Status File::write_all(std::span<const std::byte> bytes) {
  // One write may take only part of the bytes, so the loop goes on with the rest; a signal that
  // interrupts it before any byte is taken just means another try.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return common::fail_errno(errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status File::write_all_at(std::span<const std::byte> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return common::fail_errno(errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t> File::read_some(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR)
      return common::fail_errno(errno);
  }
}

// Passes the offset with each call instead of seeking, which is why it can be const.
Result<size_t> File::read_some_at(std::span<std::byte> buffer, uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR)
      return common::fail_errno(errno);
  }
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0)
    return common::fail_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

Status File::start_writeback(uint64_t offset, uint64_t bytes) {
#if defined(__linux__)
  // To sync_file_range a length of 0 means everything up to the end of the file, so an empty range
  // has to return here.
  if (bytes == 0)
    return {};
  for (;;) {
    if (::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(bytes),
                          SYNC_FILE_RANGE_WRITE) == 0)
      return {};
    if (errno != EINTR)
      return common::fail_errno(errno);
  }
#else
  (void)offset;
  (void)bytes;
  return {};
#endif
}

Status File::sync() {
  if (::fsync(fd_) != 0)
    return common::fail_errno(errno);
  return {};
}

Status File::close() {
  // The descriptor is given up before closing, so a failed close is not tried again by the
  // destructor, and a second close() finds nothing to do and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0)
    return common::fail_errno(errno);
  return {};
}

namespace {

// The file's data to stable storage; its metadata only where reading the data back needs it.
Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR)
      return common::fail_errno(errno);
  }
  return {};
}

}  // namespace

// Syncs one open file every kPeriod until stopped; keeps the first failure.
class BufferedWriter::BackgroundSync {
 public:
  explicit BackgroundSync(int fd) : fd_(fd), thread_([this] { run(); }) {}
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  ~BackgroundSync() { (void)stop(); }

  // May be called repeatedly: the thread is joined once, and the kept error is returned each time.
  // After the join nothing else touches error_, so it is read without the lock.
  Status stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
      thread_.join();
    if (error_)
      return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{20};

  void run() {
    std::unique_lock lock(mutex_);
    // wait_for returns false when the period runs out, which leads to a sync, and true once
    // stopping_ is set, which ends the loop without a last sync.
    while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
      // The sync can be slow; without the lock held, stop() can set its flag in the meantime.
      lock.unlock();
      Status synced = sync_data(fd_);
      lock.lock();
      // The first failure is kept because the system may report a write error to one sync and let
      // the next succeed.
      if (!synced && !error_)
        error_ = std::move(synced.error());
    }
  }

  // Borrowed from the writer's File, which must keep it open until stop() has returned.
  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<common::Error> error_;
  std::thread thread_;  // last: it starts once the members above are ready
};

BufferedWriter::BufferedWriter(File file, size_t buffer_bytes)
    : file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_bytes)),
      capacity_(buffer_bytes) {}

// The counters are zeroed so that the source's destructor finds nothing to flush. A running sync
// thread can change hands because it knows only the descriptor number, which moving the File does
// not alter.
BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : file_(std::move(other.file_)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)),
      written_(std::exchange(other.written_, 0)),
      flushed_(std::exchange(other.flushed_, 0)),
      writeback_(other.writeback_),
      writeback_from_(std::exchange(other.writeback_from_, 0)),
      background_sync_(std::move(other.background_sync_)) {}

// The old bytes are flushed and the old thread stopped first, because assigning file_ closes the
// descriptor both of them use.
BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
  if (this != &other) {
    (void)flush();
    (void)stop_background_sync();  // a failure before it is what the caller reports
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    written_ = std::exchange(other.written_, 0);
    flushed_ = std::exchange(other.flushed_, 0);
    writeback_ = other.writeback_;
    writeback_from_ = std::exchange(other.writeback_from_, 0);
    background_sync_ = std::move(other.background_sync_);
  }
  return *this;
}

BufferedWriter::~BufferedWriter() {
  (void)flush();
  (void)stop_background_sync();
}

void BufferedWriter::sync_while_writing() {
  if (background_sync_ != nullptr || !file_.is_open())
    return;
  // Starting a thread throws std::system_error when the system has none to give; background_sync_
  // then stays null.
  try {
    background_sync_ = std::make_unique<BackgroundSync>(file_.native_handle());
  } catch (const std::system_error&) {
    // No thread: the sync at close does all of it.
  }
}

// Hands over the failure once: the reset discards it with the thread, and later calls return
// success.
Status BufferedWriter::stop_background_sync() {
  if (background_sync_ == nullptr)
    return {};
  Status stopped = background_sync_->stop();
  background_sync_.reset();
  return stopped;
}

// Keeps used_ <= capacity_, so the subtraction cannot wrap. With a capacity of 8, a 4-byte write
// is buffered; 16 more bytes don't fit, so the 4 are flushed and the 16 go straight to the file; a
// following 8 fill the buffer exactly and wait there for the next flush.
Status BufferedWriter::write(std::span<const std::byte> bytes) {
  // Counted on acceptance, so bytes_written() includes what is still in the buffer.
  written_ += bytes.size();
  if (bytes.size() <= capacity_ - used_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto s = flush(); !s)
    return s;
  if (bytes.size() >= capacity_)
    return write_out(bytes);
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

Status BufferedWriter::write_through(std::span<const std::byte> bytes) {
  if (auto s = flush(); !s)
    return s;
  written_ += bytes.size();
  return write_out(bytes);
}

Status BufferedWriter::write_out(std::span<const std::byte> bytes) {
  if (auto s = file_.write_all(bytes); !s)
    return s;
  flushed_ += bytes.size();
  // Small pieces written through are handed to writeback together.
  constexpr uint64_t kWritebackBatch = uint64_t{1} << 20;
  // With 400 KiB pieces, the third brings the total to 1200 KiB, past the 1 MiB batch: writeback
  // starts for all 1200 KiB and the next batch counts from there. The offsets count from the
  // writer's first byte, so they match the file only if it was empty at the start.
  if (writeback_ && flushed_ - writeback_from_ >= kWritebackBatch) {
    (void)file_.start_writeback(writeback_from_, flushed_ - writeback_from_);
    writeback_from_ = flushed_;
  }
  return {};
}

Status BufferedWriter::write_u32_le(uint32_t value) {
  std::byte b[4];
  common::store_le(b, value);
  return write(b);
}

Status BufferedWriter::write_u64_le(uint64_t value) {
  std::byte b[8];
  common::store_le(b, value);
  return write(b);
}

Status BufferedWriter::flush() {
  if (used_ == 0)
    return {};
  // Emptied before the write, so that a failed flush is not repeated by a later one or by the
  // destructor, which could put the same bytes in the file twice.
  const size_t n = std::exchange(used_, 0);
  return write_out(std::span(buffer_.get(), n));
}

// The flush comes first because the range may still be in the buffer and would otherwise land over
// the new bytes later. Neither counter changes. The file must not be open for appending: Linux
// then ignores the offset and appends.
Status BufferedWriter::overwrite_at(uint64_t offset, std::span<const std::byte> bytes) {
  if (auto s = flush(); !s)
    return s;
  return file_.write_all_at(bytes, offset);
}

Status BufferedWriter::close(bool sync) {
  if (auto s = flush(); !s)
    return s;
  // Comes before the file's own sync and close, and runs even when `sync` is false, so a
  // background failure is still reported.
  if (auto s = stop_background_sync(); !s)
    return s;
  if (sync) {
    if (auto s = file_.sync(); !s)
      return s;
  }
  return file_.close();
}

BufferedReader::BufferedReader(File file, size_t buffer_bytes)
    : file_(std::move(file)), buffer_(buffer_bytes) {}

// begin_ == end_ means the buffer is empty. With a 5-byte buffer, reading 4 bytes fetches up to 5
// and leaves 1; a request for 16 then takes that 1 and reads the other 15 directly into `out`.
// After an error, `out` may be partly filled and those bytes are already consumed.
Status BufferedReader::read_exact(std::span<std::byte> out) {
  while (!out.empty()) {
    if (begin_ == end_) {
      // A request at least as large as the buffer is read straight into place.
      const bool direct = out.size() >= buffer_.size();
      auto n = file_.read_some(direct ? out : std::span(buffer_));
      if (!n)
        return common::fail(std::move(n.error()));
      if (*n == 0)
        return common::fail("failed to fill whole buffer");
      if (direct) {
        out = out.subspan(*n);
        continue;
      }
      begin_ = 0;
      end_ = *n;
    }
    const size_t take = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, take);
    begin_ += take;
    out = out.subspan(take);
  }
  return {};
}

Result<uint32_t> BufferedReader::read_u32_le() {
  std::byte b[4];
  if (auto s = read_exact(b); !s)
    return common::fail(std::move(s.error()));
  return common::load_le<uint32_t>(b);
}

}  // namespace platform
