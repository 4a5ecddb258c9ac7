// Load client and target server for the proxy benchmark (bench/compare_squid.sh). One program,
// several modes, all on loopback:
//
//   load_client serve                         target server on 4 threads; prints its port. A
//                                             connection's first byte picks the mode: 'S' sink
//                                             (read to the end, then answer "done"), 'E' echo.
//   load_client throughput PROXY TARGET BYTES one CONNECT tunnel, BYTES through it; prints MB/s
//   load_client tunnels PROXY TARGET CLIENTS SECONDS
//                                             new tunnels per second: each client repeatedly
//                                             opens a tunnel, echoes one byte and closes
//   load_client latency PROXY TARGET COUNT    a small request through a new tunnel, COUNT times,
//                                             and the same directly; prints p50/p99 of both
//   load_client idle PROXY TARGET COUNT       opens COUNT tunnels, checks each once, prints
//                                             "ready" and holds them until standard input ends
//
// PROXY is the HTTP proxy's port on 127.0.0.1; 0 connects to the target directly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_connection(tcp::socket socket) {
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), kUse);
  if (ec)
    co_return;
  // Echo connections carry a few bytes; only the sink takes bulk data. Not zero-filled: the
  // target must cost as little per connection as it can, or it limits the count of tunnels.
  const size_t size = mode == 'S' ? 256 * 1024 : 4096;
  const auto buffer = std::make_unique_for_overwrite<char[]>(size);
  if (mode == 'S') {
    for (;;) {
      auto [rec, got] = co_await socket.async_read_some(asio::buffer(buffer.get(), size), kUse);
      if (rec)
        break;
    }
    co_await asio::async_write(socket, asio::buffer("done", 4), kUse);
  } else {
    for (;;) {
      auto [rec, got] = co_await socket.async_read_some(asio::buffer(buffer.get(), size), kUse);
      if (rec)
        break;
      auto [wec, put] = co_await asio::async_write(socket, asio::buffer(buffer.get(), got), kUse);
      if (wec)
        break;
    }
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (!ec)
      asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
  }
}

// A connection to the target, through a CONNECT tunnel of the proxy unless proxy_port is 0.
asio::awaitable<error_code> open_tunnel(tcp::socket& socket, uint16_t proxy_port,
                                        uint16_t target_port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                               proxy_port ? proxy_port : target_port);
  auto [ec] = co_await socket.async_connect(endpoint, kUse);
  if (ec)
    co_return ec;
  socket.set_option(tcp::no_delay(true));
  if (proxy_port == 0)
    co_return ec;
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target_port) +
                              "\r\n\r\n";
  auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), kUse);
  if (wec)
    co_return wec;
  // The answer head comes in one piece; nothing follows it before the client sends.
  std::string head;
  char buffer[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [rec, r] = co_await socket.async_read_some(asio::buffer(buffer), kUse);
    if (rec)
      co_return rec;
    head.append(buffer, r);
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0)
    co_return asio::error::connection_refused;
  co_return error_code{};
}

asio::awaitable<void> throughput(uint16_t proxy, uint16_t target, uint64_t bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto ec = co_await open_tunnel(socket, proxy, target)) {
    std::cerr << "tunnel: " << ec.message() << "\n";
    std::exit(1);
  }
  std::vector<char> chunk(256 * 1024, 'x');
  chunk[0] = 'S';
  const auto start = Clock::now();
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    auto [ec, w] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), kUse);
    if (ec) {
      std::cerr << "write: " << ec.message() << "\n";
      std::exit(1);
    }
    chunk[0] = 'x';
    sent += n;
  }
  socket.shutdown(tcp::socket::shutdown_send);
  char done[4];
  co_await asio::async_read(socket, asio::buffer(done), kUse);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(bytes) / 1e6 / seconds);
}

asio::awaitable<error_code> one_exchange(uint16_t proxy, uint16_t target) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto ec = co_await open_tunnel(socket, proxy, target))
    co_return ec;
  char out[2] = {'E', 'x'};
  co_await asio::async_write(socket, asio::buffer(out), kUse);
  char in = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&in, 1), kUse);
  co_return ec;
}

struct Counts {
  uint64_t done = 0;
  uint64_t failed = 0;
};

asio::awaitable<void> tunnel_client(uint16_t proxy, uint16_t target, Clock::time_point end,
                                    Counts* counts) {
  while (Clock::now() < end) {
    const error_code ec = co_await one_exchange(proxy, target);
    ++(ec ? counts->failed : counts->done);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

asio::awaitable<void> latency(uint16_t proxy, uint16_t target, int count) {
  std::vector<double> through, direct;
  for (int i = 0; i < count; ++i) {
    for (int pass = 0; pass < 2; ++pass) {
      const auto start = Clock::now();
      const error_code ec = co_await one_exchange(pass == 0 ? proxy : 0, target);
      if (ec) {
        std::cerr << "exchange failed\n";
        std::exit(1);
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (pass == 0 ? through : direct).push_back(us);
    }
  }
  std::printf("%.1f %.1f %.1f %.1f\n", percentile(through, 0.5), percentile(through, 0.99),
              percentile(direct, 0.5), percentile(direct, 0.99));
}

asio::awaitable<void> idle(uint16_t proxy, uint16_t target, int count) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(executor);
    if (auto ec = co_await open_tunnel(*socket, proxy, target)) {
      std::cerr << "tunnel " << i << ": " << ec.message() << "\n";
      std::exit(1);
    }
    char out[2] = {'E', 'x'};
    co_await asio::async_write(*socket, asio::buffer(out), kUse);
    char in = 0;
    co_await asio::async_read(*socket, asio::buffer(&in, 1), kUse);
    sockets.push_back(std::move(socket));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  asio::posix::stream_descriptor input(executor, ::dup(0));
  char sink[64];
  for (;;) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(sink), kUse);
    if (ec)
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: see the comment at the top of load_client.cc\n";
    return 2;
  }
  // The target and the tunnel clients run on several threads, so that they are not what limits
  // the count of new tunnels.
  constexpr int kThreads = 4;
  asio::io_context io(1);
  const std::string& mode = args[0];
  auto port = [&](size_t i) { return static_cast<uint16_t>(std::stoi(args.at(i))); };
  if (mode == "serve") {
    // One listener per thread on the same port, each with its own io_context: the kernel spreads
    // the connections and the threads share no lock, so the target is not what limits the
    // count of tunnels.
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    uint16_t listen_port = 0;
    for (int t = 0; t < kThreads; ++t) {
      auto& context = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
      tcp::acceptor acceptor(context);
      const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listen_port);
      acceptor.open(endpoint.protocol());
      acceptor.set_option(reuse_port(true));
      acceptor.bind(endpoint);
      acceptor.listen(4096);
      listen_port = acceptor.local_endpoint().port();
      asio::co_spawn(context, serve(std::move(acceptor)), asio::detached);
    }
    std::printf("%u\n", listen_port);
    std::fflush(stdout);
    std::vector<std::thread> threads;
    for (auto& context : contexts)
      threads.emplace_back([&context] { context->run(); });
    for (auto& thread : threads)
      thread.join();
    return 0;
  } else if (mode == "throughput") {
    asio::co_spawn(io, throughput(port(1), port(2), std::stoull(args.at(3))), asio::detached);
  } else if (mode == "tunnels") {
    const int clients = std::stoi(args.at(3));
    const auto end = Clock::now() + std::chrono::seconds(std::stoi(args.at(4)));
    const uint16_t proxy = port(1), target = port(2);
    std::vector<Counts> counts(kThreads);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        asio::io_context thread_io(1);
        for (int i = t; i < clients; i += kThreads)
          asio::co_spawn(thread_io, tunnel_client(proxy, target, end, &counts[t]), asio::detached);
        thread_io.run();
      });
    }
    for (auto& thread : threads)
      thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t done = 0, failed = 0;
    for (const Counts& c : counts) {
      done += c.done;
      failed += c.failed;
    }
    std::printf("%.0f %llu\n", static_cast<double>(done) / seconds,
                static_cast<unsigned long long>(failed));
    return 0;
  } else if (mode == "latency") {
    asio::co_spawn(io, latency(port(1), port(2), std::stoi(args.at(3))), asio::detached);
  } else if (mode == "idle") {
    asio::co_spawn(io, idle(port(1), port(2), std::stoi(args.at(3))), asio::detached);
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  io.run();
  return 0;
}
