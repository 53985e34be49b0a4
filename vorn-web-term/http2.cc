// HTTP/2 through libnghttp2's session API, fed from and drained to the TLS
// stream by one task per connection. Every route answers HTTP/2 requests
// at once (WebSockets stay on HTTP/1.1: the extended CONNECT setting is not
// offered), so a stream needs no task of its own. Bodies go out without an
// extra copy: frames are written straight into the connection's output.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <unordered_map>

#include "vorn-web-term/server.h"

namespace vorn::webterm {
namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Output is flushed to the socket in pieces of about this size.
constexpr size_t kFlushAt = 64 * 1024;
// A request's decoded header list (name, value and 32 per field, as HPACK
// counts it). HPACK lets a few bytes on the wire stand for a large field
// again and again, so without a cap one small frame could fill memory.
constexpr size_t kMaxHeaderList = 16 * 1024;

struct H2Stream {
  RequestHead head;
  Reply reply;
  size_t queued = 0;  // handed to the session by OnRead
  size_t sent = 0;    // written into the output by OnSendData
  size_t header_bytes = 0;
};

class H2Connection {
 public:
  explicit H2Connection(std::shared_ptr<const RouteData> routes) : routes_(std::move(routes)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, OnSend);
    nghttp2_session_callbacks_set_send_data_callback(cb, OnSendData);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    out_.reserve(kFlushAt + 32 * 1024);
  }
  ~H2Connection() { nghttp2_session_del(session_); }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  bool Receive(const void* data, size_t n) {
    return nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), n) >= 0;
  }
  bool Done() const {
    return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
  }

  // Writes everything the session has to say.
  net::awaitable<bool> Flush(TlsStream& stream) {
    for (;;) {
      if (nghttp2_session_send(session_) != 0) co_return false;
      if (out_.empty()) co_return true;
      auto [ec, n] = co_await net::async_write(stream, net::buffer(out_), kAwait);
      if (ec) co_return false;
      out_.clear();
    }
  }

 private:
  static H2Connection* Self(void* p) { return static_cast<H2Connection*>(p); }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = Self(user);
    if (self->out_.size() >= kFlushAt) return NGHTTP2_ERR_WOULDBLOCK;
    self->out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static int OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                        size_t length, nghttp2_data_source* source, void* user) {
    auto* self = Self(user);
    if (self->out_.size() >= kFlushAt) return NGHTTP2_ERR_WOULDBLOCK;
    auto* st = static_cast<H2Stream*>(source->ptr);
    self->out_.append(reinterpret_cast<const char*>(framehd), 9);
    self->out_.append(st->reply.body().substr(st->sent, length));
    st->sent += length;
    return 0;
  }

  static ssize_t OnRead(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, st->reply.body().size() - st->queued);
    st->queued += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (st->queued == st->reply.body().size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      Self(user)->streams_[frame->hd.stream_id] = std::make_unique<H2Stream>();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& streams = Self(user)->streams_;
    auto it = streams.find(frame->hd.stream_id);
    if (it == streams.end()) return 0;
    it->second->header_bytes += namelen + valuelen + 32;
    if (it->second->header_bytes > kMaxHeaderList) {
      // The stream is reset and the rest of its header block skipped.
      streams.erase(it);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    RequestHead& head = it->second->head;
    if (n == ":method") {
      head.method = std::move(v);
    } else if (n == ":path") {
      head.target = std::move(v);
    } else if (n == ":authority") {
      head.headers.emplace_back("host", std::move(v));
    } else if (!n.starts_with(":")) {
      head.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return Self(user)->Respond(frame->hd.stream_id);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Self(user)->streams_.erase(stream_id);
    return 0;
  }

  int Respond(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    H2Stream& st = *it->second;
    RouteResult result = route_filter(st.head, routes_->terminal_count);
    if (auto* reply = std::get_if<Reply>(&result)) {
      st.reply = std::move(*reply);
    } else {
      // An upgrade cannot happen here: HTTP/2 requests carry no connection
      // header, so the handshake checks refuse them first.
      st.reply = Reply{};
      st.reply.status = 404;
    }
    std::string status = std::to_string(st.reply.status);
    std::string length = std::to_string(st.reply.body().size());
    const std::string& date = HttpDate();
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv headers[4 + std::size(kNoFramingHeaders)];
    size_t count = 0;
    headers[count++] = nv(":status", status);
    if (!st.reply.content_type.empty()) headers[count++] = nv("content-type", st.reply.content_type);
    headers[count++] = nv("content-length", length);
    headers[count++] = nv("date", date);
    if (st.reply.page)
      for (const auto& [name, value] : kNoFramingHeaders) headers[count++] = nv(name, value);
    bool body = st.head.method != "HEAD" && !st.reply.body().empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = OnRead;
    nghttp2_submit_response(session_, id, headers, count, body ? &provider : nullptr);
    return 0;
  }

  std::shared_ptr<const RouteData> routes_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::string out_;
};

}  // namespace

net::awaitable<void> ServeHttp2(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                std::shared_ptr<const RouteData> routes) {
  const auto idle = routes->limits.keep_alive;
  auto waiting = routes->waiting;
  H2Connection conn(std::move(routes));
  if (!conn.Receive(buffer.data().data(), buffer.size())) co_return;
  buffer.consume(buffer.size());
  std::vector<char> in(16384);
  // Every request is answered at once, so a wait for input is idleness.
  Deadline deadline(boost::beast::get_lowest_layer(stream), *waiting);
  for (;;) {
    if (!co_await conn.Flush(stream)) co_return;
    if (conn.Done()) co_return;
    deadline.Arm(idle);
    auto [ec, n] = co_await stream.async_read_some(net::buffer(in), kAwait);
    deadline.Disarm();
    if (ec || !conn.Receive(in.data(), n)) co_return;
  }
}

}  // namespace vorn::webterm
