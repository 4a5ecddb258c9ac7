/*
 * Serves one HTTP/2 client connection, leaving the framing to nghttp2. A read loop feeds socket
 * bytes to nghttp2, whose callbacks build a stream object per request and start a task that passes
 * it to the proxy handler and sends the answer. Stream tasks never write to the socket: they queue
 * data or frames and wake the write loop, which does. The client regains window credit only as the
 * proxy passes its bytes on, and writers pause while too much is unsent, so both directions are
 * throttled. Nothing is locked, so a connection's tasks must not run at the same time.
 */
#include "sandbox/proxy/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "sandbox/proxy/async_event.h"
#include "sandbox/proxy/byte_stream.h"
#include "sandbox/proxy/http1_messages.h"
#include "sandbox/proxy/proxy_handler.h"
#include "sandbox/proxy/tunnel.h"

namespace sandbox::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Each stream may have this much unconsumed data in flight towards the proxy; the connection
// window covers every stream at once, so one slow stream never stalls the others.
constexpr int32_t kStreamWindow = 256 * 1024;
// 256 KiB times 100 streams is 26,214,400 bytes. If either factor is raised, the product has to
// stay below 2^31, the limit of both int32_t and an HTTP/2 window.
constexpr int32_t kConnectionWindow = kStreamWindow * static_cast<int32_t>(kMaxConcurrentStreams);
// A writer waits once this much of its data still waits for the client's window.
constexpr size_t kOutboundHighWater = 64 * 1024;
constexpr size_t kReadBufferSize = 32 * 1024;
constexpr size_t kResponseBufferSize = 32 * 1024;

class Http2Connection;

// One stream: the request it carried, the data in both directions, and, for CONNECT, the byte
// stream of the tunnel. Inbound data is given credit back (consumed) only once the reader comes
// back for more, that is once the bytes it took before have been written on.
class Http2Stream final : public ByteStream, public BodySource, public InterimSink {
 public:
  Http2Stream(Http2Connection& connection, int32_t id, const asio::any_io_executor& executor)
      : connection_(connection), id_(id), readable_(executor), writable_(executor) {}

  int32_t id() const { return id_; }
  ProxyRequest& request() { return request_; }

  // Request head, collected by the session's callbacks.
  void add_header(std::string_view name, std::string_view value);
  // Bytes already buffered stay readable: read_available reports the end only after the last of
  // them.
  void set_remote_ended() {
    remote_ended_ = true;
    readable_.notify();
  }
  bool remote_ended() const { return remote_ended_; }
  // A request still arriving once the response's last frame has gone out is cut off with
  // RST_STREAM (NO_ERROR), which must not overtake the response or the client never sees it.
  void reset_once_answered() { reset_once_answered_ = true; }
  bool wants_reset_once_answered() const { return reset_once_answered_; }
  // The buffer is bounded by flow control rather than here: nghttp2 enforces the stream window,
  // and credit for an open stream comes back only through read_available.
  void add_data(const uint8_t* data, size_t length) {
    inbound_.append(reinterpret_cast<const char*>(data), length);
    readable_.notify();
  }
  void set_closed(uint32_t error_code);
  bool closed() const { return closed_; }
  // Bytes received but never given credit for (inbound and handed out), given back at close.
  size_t unconsumed() const { return inbound_.size() - inbound_offset_ + handed_out_; }

  // Outbound data for the response body, read by nghttp2's data provider.
  ssize_t read_outbound(uint8_t* buffer, size_t length, uint32_t* flags);

  // ByteStream (the tunnel's client side).
  size_t read_available(std::span<char> buffer, error_code& ec) override;
  asio::awaitable<error_code> write_all(std::span<const char> data) override;
  asio::awaitable<error_code> shutdown_send() override;
  void abort() override;

  // ByteStream and BodySource (a plain request's body).
  asio::awaitable<std::pair<error_code, size_t>> read_some(std::span<char> buffer) override;
  // InterimSink.
  asio::awaitable<void> send_interim(unsigned status, const HeaderFields& fields) override;

 private:
  asio::awaitable<error_code> wait_readable();

  // A plain reference is enough because the stream's task also holds a shared_ptr to the
  // connection.
  Http2Connection& connection_;
  const int32_t id_;
  ProxyRequest request_;

  // Bytes before inbound_offset_ have been handed to the reader. If 50,000 bytes arrived and one
  // call took 32,768 of them, 17,232 are unread and handed_out_ is 32,768, so unconsumed() still
  // gives 50,000.
  std::string inbound_;
  size_t inbound_offset_ = 0;
  size_t handed_out_ = 0;
  bool remote_ended_ = false;
  AsyncEvent readable_;

  std::string outbound_;
  size_t outbound_offset_ = 0;
  bool local_end_ = false;
  bool reset_once_answered_ = false;
  // True while nghttp2 has parked this stream's DATA because read_outbound had nothing to give. It
  // does not ask again by itself, so whoever adds data or ends the stream must clear this and call
  // nghttp2_session_resume_data.
  bool deferred_ = false;
  AsyncEvent writable_;

  // Set when nghttp2 closes the stream or the connection fails. abort() sets error_ but not this,
  // since nghttp2 still knows the stream until it reports the close.
  bool closed_ = false;
  error_code error_;
};

// Owns the socket, the nghttp2 session and the open streams. The reader, the writer and each
// stream task hold a shared_ptr to it, so it lives until the last of them ends, in whatever order
// that happens.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<const ProxyState> state)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        send_wanted_(socket_.get_executor()) {}

  bool start();
  asio::awaitable<void> run(std::string received);

  nghttp2_session* session() { return session_.get(); }
  // Something was submitted or given credit: the writer sends what nghttp2 has queued.
  void wake_writer() { send_wanted_.notify(); }
  bool dead() const { return dead_; }

 private:
  asio::awaitable<void> read_loop(std::string received);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> serve_stream(std::shared_ptr<Http2Stream> stream);
  asio::awaitable<void> send_response(Http2Stream& stream, ProxyResponse& response,
                                      bool with_tunnel);
  void fail_all_streams();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data);

  // Gives null for an id without an open request, which includes 0, the id of connection-level
  // frames such as SETTINGS.
  Http2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  struct SessionDeleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  tcp::socket socket_;
  std::shared_ptr<const ProxyState> state_;
  AsyncEvent send_wanted_;
  // Set once reading has ended and never cleared. Stream tasks check it before giving credit or
  // submitting resets, while the writer still drains what is queued before it stops.
  bool dead_ = false;
  std::map<int32_t, std::shared_ptr<Http2Stream>> streams_;
  // Last: deleted first, while everything its callbacks might touch still exists.
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
};

// ---- Http2Stream ----

void Http2Stream::add_header(std::string_view name, std::string_view value) {
  // Pseudo-headers fill their own request fields, and content-length is kept out of the header
  // list. Other fields are appended in order of arrival, duplicates included; an unlisted name
  // starting with ':' is dropped so that it cannot pass for an ordinary header.
  if (name == ":method")
    request_.method = std::string(value);
  else if (name == ":scheme")
    request_.scheme = std::string(value);
  else if (name == ":authority")
    request_.authority = std::string(value);
  else if (name == ":path")
    request_.path_and_query = std::string(value);
  else if (!name.empty() && name.front() == ':')
    return;
  else if (name == "content-length")
    request_.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
  else
    request_.headers.push_back({std::string(name), std::string(value)});
}

void Http2Stream::set_closed(uint32_t error_code) {
  closed_ = true;
  // Only a stream that the client had ended and that closed with NO_ERROR counts as complete.
  // Otherwise the reader must get an error, or a truncated request body would look like a whole
  // one.
  if (!remote_ended_ || error_code != NGHTTP2_NO_ERROR)
    error_ = asio::error::connection_reset;
  readable_.notify();
  writable_.notify();
}

// Called by nghttp2 while the write loop collects output, to fill one DATA frame. It takes what is
// there, up to `length`, and has three outcomes: bytes, bytes with the end flag, or a deferral.
ssize_t Http2Stream::read_outbound(uint8_t* buffer, size_t length, uint32_t* flags) {
  const size_t available = outbound_.size() - outbound_offset_;
  const size_t n = std::min(length, available);
  std::memcpy(buffer, outbound_.data() + outbound_offset_, n);
  outbound_offset_ += n;
  if (outbound_offset_ == outbound_.size()) {
    outbound_.clear();
    outbound_offset_ = 0;
  }
  // Wakes a waiting write_all at the same limit it tests. With 80 KiB queued and 16 KiB taken,
  // exactly 64 KiB remain, which is enough to let it go on.
  if (outbound_.size() - outbound_offset_ <= kOutboundHighWater)
    writable_.notify();
  // The end flag goes out with the last bytes, or on an empty frame if they had already left. It
  // must wait for the buffer to drain, as nghttp2 asks for no more data after it.
  if (outbound_.empty() && local_end_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Returning 0 without the end flag would produce empty DATA frames, so the stream is parked
  // until write_all or shutdown_send resumes it.
  if (n == 0) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Never waits. Each call first settles the previous one: if that handed out 32 KiB, this call
// returns 32 KiB of credit, so a caller must not come back before it is done with those bytes.
// Buffered data is delivered ahead of any error or end. The results are a count, an error, 0
// without an error for the end, or would_block. After a close no credit is given here, because
// on_stream_close has already returned it for the connection.
size_t Http2Stream::read_available(std::span<char> buffer, error_code& ec) {
  ec = {};
  if (handed_out_ > 0) {
    // The bytes handed out last time have been written on: give their credit back.
    if (!closed_ && !connection_.dead())
      nghttp2_session_consume(connection_.session(), id_, handed_out_);
    handed_out_ = 0;
    connection_.wake_writer();
  }
  const size_t available = inbound_.size() - inbound_offset_;
  if (available > 0) {
    const size_t n = std::min(buffer.size(), available);
    std::memcpy(buffer.data(), inbound_.data() + inbound_offset_, n);
    inbound_offset_ += n;
    if (inbound_offset_ == inbound_.size()) {
      inbound_.clear();
      inbound_offset_ = 0;
    }
    handed_out_ = n;
    return n;
  }
  if (error_) {
    ec = error_;
    return 0;
  }
  if (remote_ended_)
    return 0;
  ec = asio::error::would_block;
  return 0;
}

// Tests the state again after each wake-up, because readable_ only says that something changed.
// The conditions mirror those under which read_available returns something other than would_block.
asio::awaitable<error_code> Http2Stream::wait_readable() {
  while (inbound_.size() == inbound_offset_ && !remote_ended_ && !error_) {
    if (error_code ec = co_await readable_.wait())
      co_return ec;
  }
  co_return error_code{};
}

// Copies the data, so the caller may reuse its buffer on return. Success means the bytes are
// queued, not that the client has them.
asio::awaitable<error_code> Http2Stream::write_all(std::span<const char> data) {
  if (error_ || closed_ || local_end_)
    co_return error_ ? error_ : asio::error::broken_pipe;
  outbound_.append(data.data(), data.size());
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(connection_.session(), id_);
  }
  connection_.wake_writer();
  // The wait comes after the append, so a single large write is accepted whole and only delays its
  // own return. A close or an error also ends the wait, or the task would hang on a stream that
  // nothing drains any more.
  while (outbound_.size() - outbound_offset_ > kOutboundHighWater && !error_ && !closed_) {
    if (error_code ec = co_await writable_.wait())
      co_return ec;
  }
  co_return error_ ? error_ : error_code{};
}

// Marks the end without waiting for it: read_outbound sends the end flag once the queued bytes are
// gone. A parked stream has to be resumed here too, or the client would never see the end.
asio::awaitable<error_code> Http2Stream::shutdown_send() {
  if (closed_)
    co_return error_code{};
  local_end_ = true;
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(connection_.session(), id_);
  }
  connection_.wake_writer();
  co_return error_code{};
}

void Http2Stream::abort() {
  if (!closed_ && !connection_.dead()) {
    nghttp2_submit_rst_stream(connection_.session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    connection_.wake_writer();
  }
  // The first error is kept. Setting it here, before nghttp2 reports the close, makes waiting
  // readers and writers give up at once.
  if (!error_)
    error_ = asio::error::operation_aborted;
  readable_.notify();
  writable_.notify();
}

asio::awaitable<std::pair<error_code, size_t>> Http2Stream::read_some(std::span<char> buffer) {
  for (;;) {
    error_code ec;
    const size_t n = read_available(buffer, ec);
    if (ec != asio::error::would_block)
      co_return std::pair{ec, n};
    if (error_code wait_error = co_await wait_readable())
      co_return std::pair{wait_error, size_t{0}};
  }
}

// The entries only point into `fields`, which must stay alive and unchanged until the submit call
// has been made; nghttp2 copies names and values there. The casts are needed because nghttp2_nv
// has non-const pointers.
std::vector<nghttp2_nv> make_nv(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

// Submitted without END_STREAM, so the stream stays open for the final response.
asio::awaitable<void> Http2Stream::send_interim(unsigned status, const HeaderFields& fields) {
  if (closed_ || connection_.dead())
    co_return;
  std::vector<std::pair<std::string, std::string>> list{{":status", std::to_string(status)}};
  for (const HeaderField& field : fields)
    list.emplace_back(field.name, field.value);
  const auto nva = make_nv(list);
  nghttp2_submit_headers(connection_.session(), NGHTTP2_FLAG_NONE, id_, nullptr, nva.data(),
                         nva.size(), nullptr);
  connection_.wake_writer();
  co_return;
}

// ---- Http2Connection ----

ssize_t data_source_read(nghttp2_session* session, int32_t stream_id, uint8_t* buffer,
                         size_t length, uint32_t* flags, nghttp2_data_source*, void*) {
  // The pointer is null once on_stream_close has cleared it. The error returned then ends this one
  // stream and leaves the session running.
  auto* stream =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (stream == nullptr)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return stream->read_outbound(buffer, length, flags);
}

// Creates the session and queues the first SETTINGS and the window change; nothing is sent until
// write_loop runs. Must succeed before run(), which uses session_ unchecked.
bool Http2Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0)
    return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Without this option nghttp2 would return credit as soon as data arrives, and a slow upstream
  // could no longer hold the client back.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  const int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0)
    return false;
  session_.reset(session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The SETTINGS value above applies to streams only. The connection window, stream 0, starts at
  // 65,535 bytes by protocol and has to be raised separately.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                      void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto stream =
      std::make_shared<Http2Stream>(*self, frame->hd.stream_id, self->socket_.get_executor());
  // nghttp2 gets a raw pointer while streams_ holds the owning reference, so on_stream_close must
  // clear the pointer before it erases the entry.
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self->streams_[frame->hd.stream_id] = std::move(stream);
  return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                               void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;  // trailers are not passed on
  if (Http2Stream* stream = self->find(frame->hd.stream_id)) {
    stream->add_header({reinterpret_cast<const char*>(name), namelen},
                       {reinterpret_cast<const char*>(value), valuelen});
  }
  return 0;
}

// The complete request head starts the stream's task; a later DATA or HEADERS frame matters only
// if it ends the client's side. Body bytes arrive through on_data_chunk_recv instead.
int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr)
    return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    ProxyRequest& request = stream->request();
    request.version = HttpVersion::kHttp2;
    // CONNECT data is tunnel traffic, read through the ByteStream side, so it is never announced
    // as a request body.
    request.has_body = !end_stream && request.method != "CONNECT";
    if (!request.has_body && request.content_length)
      request.content_length = 0;
    if (end_stream)
      stream->set_remote_ended();
    // The stream's task starts after this callback, outside nghttp2's receive call.
    auto shared = self->streams_[frame->hd.stream_id];
    // The handler owns both the connection and the stream, so they still exist when it runs, even
    // if the stream has been closed and erased by then.
    asio::post(self->socket_.get_executor(), [self = self->shared_from_this(), shared] {
      asio::co_spawn(self->socket_.get_executor(), self->serve_stream(shared), asio::detached);
    });
    return 0;
  }
  if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
    stream->set_remote_ended();
  return 0;
}

// Carries out the reset that serve_stream asked for, once the frame that ends the response has
// been produced. It is skipped if the client has finished its request in the meantime.
int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  Http2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr)
    return 0;
  if (stream->wants_reset_once_answered() && !stream->remote_ended())
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_NO_ERROR);
  return 0;
}

int Http2Connection::on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id,
                                        const uint8_t* data, size_t len, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  // With no stream to read the bytes, their connection credit is returned at once; otherwise the
  // shared window would shrink for all the other streams.
  if (Http2Stream* stream = self->find(stream_id))
    stream->add_data(data, len);
  else
    nghttp2_session_consume_connection(self->session_.get(), len);
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session* session, int32_t stream_id,
                                     uint32_t error_code, void* user_data) {
  auto* self = static_cast<Http2Connection*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end())
    return 0;
  // Data that was never given credit for would shrink the connection's window for good.
  if (const size_t leftover = it->second->unconsumed())
    nghttp2_session_consume_connection(session, leftover);
  // Must come after unconsumed() is read. The stream's task may hold its own reference, so the
  // object can outlive the erase below and needs the closed state to stop.
  it->second->set_closed(error_code);
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  self->streams_.erase(it);
  return 0;
}

void Http2Connection::fail_all_streams() {
  dead_ = true;
  // The streams stay in the map: nghttp2 still holds them as stream data, and the writer may
  // still send what they queued (an answer already complete when the client's side ended).
  for (auto& [id, stream] : streams_)
    stream->set_closed(NGHTTP2_CONNECT_ERROR);
}

// Returns when reading ends, which may be before the writer has finished: write_loop runs detached
// with its own reference. The last wake-up lets an idle writer notice dead_ and close the socket.
asio::awaitable<void> Http2Connection::run(std::string received) {
  using namespace std::literals;
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), write_loop(), asio::detached);
  co_await read_loop(std::move(received));
  fail_all_streams();
  wake_writer();
}

asio::awaitable<void> Http2Connection::read_loop(std::string received) {
  auto self = shared_from_this();
  // The bytes read before the session began go in first, since nghttp2 expects the client preface
  // at the start of its input.
  const ssize_t first = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const uint8_t*>(received.data()), received.size());
  if (first < 0)
    co_return;
  wake_writer();
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.get(), kReadBufferSize),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), buffer.get(), n);
    wake_writer();
    if (rv < 0)
      co_return;  // a protocol error: nghttp2 has queued GOAWAY, which the writer still sends
    // nghttp2 wants neither direction once the session is over, for example after GOAWAY with no
    // streams left.
    if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()))
      co_return;
  }
}

// The only writer to the socket, so frames cannot interleave. Collecting output also runs
// data_source_read and on_frame_send, which may queue further frames.
asio::awaitable<void> Http2Connection::write_loop() {
  auto self = shared_from_this();
  std::string out;
  for (;;) {
    out.clear();
    // Gathers many small frames into one write. The limit is tested before each piece, so the last
    // one may go past it.
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n <= 0)
        break;
      // Copied because nghttp2's pointer is valid only until the next nghttp2_session_mem_send,
      // which other frames need before the socket write happens.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec)
        break;
      continue;
    }
    // Reached only when nghttp2 has nothing it can send now, so answers queued before the client's
    // side ended still go out. Data held back by the client's window does not delay the close.
    if (dead_ ||
        (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())))
      break;
    (void)co_await send_wanted_.wait();
  }
  // Closing also completes a read still pending in read_loop with an error, which lets run()
  // finish and fail the streams.
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Runs one request from head to answer. The shared_ptr parameter keeps the stream alive for the
// raw pointers stored in the request, even after on_stream_close has dropped the map's reference.
asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Stream> stream) {
  auto self = shared_from_this();
  ProxyRequest& request = stream->request();
  if (request.has_body)
    request.body = stream.get();
  request.interim = stream.get();
  ProxyResponse response = co_await handle_proxy_request(request, *state_);
  if (stream->closed() || dead_) {
    // The client gave up on the stream; a tunnel's target closes with `response`. The task that
    // feeds the request body upstream still reads this stream: it must let go first.
    if (response.tunnel)
      report_tunnel_error(state_->session_id, make_error_code(ProxyIoError::kUpgradeNotCompleted));
    if (response.body)
      co_await response.body->finish();
    co_return;
  }

  // For a tunnel send_response only submits the head and leaves the stream open;
  // run_connect_tunnel then supplies the data through the stream's ByteStream methods.
  if (response.tunnel) {
    co_await send_response(*stream, response, /*with_tunnel=*/true);
    co_await run_connect_tunnel(*stream, *response.tunnel, state_->session_id);
    co_return;
  }
  co_await send_response(*stream, response, /*with_tunnel=*/false);
  if (response.body)
    co_await response.body->finish();
  // A request (body or CONNECT stream) still open after the answer: end the stream rather than
  // wait for it, once the whole answer has gone out.
  if (!stream->closed() && !stream->remote_ended() && !dead_) {
    // If our side has already ended, on_frame_send will not see another end frame, so the reset is
    // submitted here. Otherwise the flag leaves it to that callback, behind the data still queued.
    if (nghttp2_session_get_stream_local_close(session_.get(), stream->id()) == 1)
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id(), NGHTTP2_NO_ERROR);
    else
      stream->reset_once_answered();
    wake_writer();
  }
}

// Submits the head and, except for a tunnel, feeds the body into the stream until its end. The
// head goes first because it registers the provider through which nghttp2 pulls the data.
asio::awaitable<void> Http2Connection::send_response(Http2Stream& stream, ProxyResponse& response,
                                                     bool with_tunnel) {
  std::vector<std::pair<std::string, std::string>> fields{
      {":status", std::to_string(response.status)}};
  for (const HeaderField& field : response.headers) {
    if (field.name != "content-length")
      fields.emplace_back(field.name, field.value);
  }
  if (find_header(response.headers, "date") == nullptr)
    fields.emplace_back("date", std::string(http_date()));
  const bool bodiless = response.bodiless || response.status == 204 || response.status == 304 ||
                        stream.request().method == "HEAD";
  // A body may have no known length, in which case no content-length is sent. For a text answer it
  // is the text's size: a HEAD request answered with a 6-byte text gets content-length 6 and no
  // DATA. The origin's own field was left out above, so the header cannot appear twice.
  const std::optional<uint64_t> length =
      response.body ? response.body_length : std::optional<uint64_t>(response.text.size());
  if (!with_tunnel && length && response.status != 204)
    fields.emplace_back("content-length", std::to_string(*length));
  const auto nva = make_nv(fields);

  // A null provider makes nghttp2 end the stream on the HEADERS frame, so neither text nor body is
  // sent. serve_stream still finishes the body.
  if (bodiless) {
    nghttp2_submit_response(session_.get(), stream.id(), nva.data(), nva.size(), nullptr);
    wake_writer();
    co_return;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = data_source_read;
  nghttp2_submit_response(session_.get(), stream.id(), nva.data(), nva.size(), &provider);
  wake_writer();
  if (with_tunnel)
    co_return;
  if (!response.body) {
    if (!response.text.empty())
      (void)co_await stream.write_all(response.text);
    (void)co_await stream.shutdown_send();
    co_return;
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kResponseBufferSize);
  for (;;) {
    auto [ec, n] = co_await response.body->read_some({buffer.get(), kResponseBufferSize});
    if (ec) {
      stream.abort();  // the origin broke off: the client must see a cut response
      co_return;
    }
    // Zero bytes without an error is the regular end of the body, and only this path reaches
    // shutdown_send.
    if (n == 0)
      break;
    // This wait throttles the source: at most 64 KiB are unsent when write_all returns, so one
    // more 32 KiB read brings the queue to 96 KiB at most. An error means the stream is gone and
    // reading on is pointless.
    if (co_await stream.write_all({buffer.get(), n}))
      co_return;
  }
  (void)co_await stream.shutdown_send();
}

}  // namespace

asio::awaitable<void> run_http2_session(tcp::socket socket, std::string received,
                                        std::shared_ptr<const ProxyState> state) {
  // TCP_NODELAY comes from the listener.
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(state));
  // The connection has to be held by a shared_ptr before run(), which calls shared_from_this. If
  // start() fails, no other task holds it, so returning destroys it and closes the socket.
  if (!connection->start())
    co_return;
  co_await connection->run(std::move(received));
}

}  // namespace sandbox::proxy
