#include "sandbox/proxy/http2_session.h"

namespace sandbox::proxy {

boost::asio::awaitable<void> run_http2_session(boost::asio::ip::tcp::socket socket,
                                               std::string received,
                                               std::shared_ptr<const ProxyState> state) {
  (void)socket;
  (void)received;
  (void)state;
  co_return;
}

}  // namespace sandbox::proxy
