// The stream under the WebSocket layer: the TLS stream, passed through,
// except that the upgrade's replies go out without the Server header that
// the WebSocket layer always adds (it names the library and its version),
// and that its end sends TLS close_notify when the socket is still open
// (the sessions drop some connections without a close handshake).
// Not thread-safe; used on its connection's event loop like the TLS stream.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::webterm {

// The HTTP response head without its "Server" field lines (any letter
// case); everything after the head is kept as it is.
std::string WithoutServerField(std::string_view response);

class UpgradeStream {
 public:
  using Tls = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
  using executor_type = Tls::executor_type;
  using next_layer_type = Tls;

  explicit UpgradeStream(Tls&& tls) : next_(std::move(tls)) {}
  UpgradeStream(UpgradeStream&& other) noexcept
      : next_(std::move(other.next_)),
        upgrading_(other.upgrading_),
        owner_(std::exchange(other.owner_, false)) {}
  UpgradeStream& operator=(UpgradeStream&&) = delete;
  ~UpgradeStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Writes are filtered from here until Upgraded().
  void Upgrading() { upgrading_ = true; }
  void Upgraded() { upgrading_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    namespace net = boost::asio;
    using Signature = void(boost::system::error_code, std::size_t);
    if (!upgrading_) return next_.async_write_some(buffers, std::forward<Token>(token));
    // A reply of the handshake is written whole, and counted as written
    // as the caller gave it.
    size_t given = net::buffer_size(buffers);
    auto text = std::make_unique<std::string>(
        WithoutServerField(boost::beast::buffers_to_string(buffers)));
    return net::async_initiate<Token, Signature>(
        [this, given](auto handler, std::unique_ptr<std::string> owned) {
          auto ex = net::get_associated_executor(handler, next_.get_executor());
          const std::string& ref = *owned;
          net::async_write(next_, net::buffer(ref),
                           net::bind_executor(ex, [h = std::move(handler), o = std::move(owned),
                                                   given](boost::system::error_code ec,
                                                          std::size_t) mutable {
                             std::move(h)(ec, ec ? 0 : given);
                           }));
        },
        token, std::move(text));
  }

  // The WebSocket layer's close ends the TLS session below.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, UpgradeStream& s, Handler&& handler) {
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }
  friend void teardown(boost::beast::role_type role, UpgradeStream& s,
                       boost::system::error_code& ec) {
    teardown(role, s.next_, ec);
  }

 private:
  Tls next_;
  bool upgrading_ = false;
  bool owner_ = true;  // false once moved from
};

using WsStream = boost::beast::websocket::stream<UpgradeStream>;

}  // namespace vorn::webterm
