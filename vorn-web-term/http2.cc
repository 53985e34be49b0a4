#include "vorn-web-term/http2.h"

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/wipe.h"

namespace vorn::webterm {
namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
using Clock = Deadline::Clock;

// A request's fields as received: the path may carry a password, so the
// room is wiped when it grows or goes.
using FieldText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

struct H2Stream {
  // Until the request ends: its fields, each as two 32-bit lengths, the
  // name and the value (pseudo-header names included).
  FieldText fields;
  size_t held = 0;          // the room `fields` was given
  size_t header_bytes = 0;  // as HPACK counts them
  Clock::time_point begun = Clock::now();
  bool answered = false;
  bool head_only = false;  // a HEAD request: no body goes out
  bool early = false;      // answered while its body still came
  Reply reply;
  size_t queued = 0;  // handed to the session by OnRead
  size_t sent = 0;    // written into the output by OnSendData
};

void AppendField(FieldText& out, std::string_view name, std::string_view value) {
  uint32_t lengths[2] = {static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
  out.append(reinterpret_cast<const char*>(lengths), sizeof lengths);
  out.append(name);
  out.append(value);
}

RequestHead HeadOf(std::string_view fields) {
  RequestHead head;
  while (fields.size() >= 8) {
    uint32_t lengths[2];
    std::memcpy(lengths, fields.data(), sizeof lengths);
    std::string_view name = fields.substr(8, lengths[0]);
    std::string_view value = fields.substr(8 + lengths[0], lengths[1]);
    fields.remove_prefix(std::min<size_t>(fields.size(), 8 + size_t{lengths[0]} + lengths[1]));
    if (name == ":method") {
      head.method = value;
    } else if (name == ":path") {
      head.target = value;
    } else if (name == ":authority") {
      head.headers.emplace_back("host", value);
    } else if (!name.starts_with(":")) {
      head.headers.emplace_back(name, value);
    }
  }
  return head;
}

// nghttp2's own memory: its header decoding keeps copies of the fields,
// the path among them, in buffers that it frees and grows itself. Each is
// wiped before it goes back.
void* Allocate(size_t size, void*) { return std::malloc(size); }
void* AllocateZeroed(size_t count, size_t size, void*) { return std::calloc(count, size); }
void Free(void* p, void*) {
  if (!p) return;
  WipeSecret(p, ::malloc_usable_size(p));
  std::free(p);
}
void* Reallocate(void* p, size_t size, void* user) {
  if (!p) return Allocate(size, user);
  if (size == 0) {
    Free(p, user);
    return nullptr;
  }
  void* grown = std::malloc(size);
  if (!grown) return nullptr;
  std::memcpy(grown, p, std::min(size, ::malloc_usable_size(p)));
  Free(p, user);
  return grown;
}
nghttp2_mem kWipedMemory{nullptr, Allocate, Free, AllocateZeroed, Reallocate};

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
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    // Closed streams are forgotten at once: they would only serve the
    // priority scheme, and cost memory per stream a client opens.
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_session_server_new3(&session_, cb, this, option, &kWipedMemory);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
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
  // Says GOAWAY: the connection ends once that is sent.
  void Leave() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

  // How many requests were answered so far.
  uint64_t answered() const { return answered_; }
  // A reply is still going out (or waits for flow-control credit).
  bool Replying() const { return replying_ > 0; }
  // When the oldest request that has not ended yet began.
  std::optional<Clock::time_point> OldestUnfinished() const {
    if (streams_.size() == replying_) return std::nullopt;
    auto oldest = Clock::time_point::max();
    for (const auto& [id, st] : streams_)
      if (!st->answered) oldest = std::min(oldest, st->begun);
    return oldest;
  }

  // Writes everything the session has to say; each piece of a reply that
  // leaves is progress. False when the connection failed or its limit
  // passed.
  net::awaitable<bool> Flush(TlsStream& stream, Deadline& deadline) {
    for (;;) {
      if (nghttp2_session_send(session_) != 0) co_return false;
      if (out_.empty()) co_return true;
      for (size_t done = 0; done < out_.size();) {
        auto [ec, n] = co_await stream.async_write_some(net::buffer(out_) + done, kAwait);
        if (ec || deadline.expired()) co_return false;
        done += n;
        if (carries_data_) deadline.Progress();
      }
      out_.clear();
      carries_data_ = false;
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
    self->carries_data_ = true;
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
    auto* self = Self(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second->answered) return 0;
    H2Stream& st = *it->second;
    st.header_bytes += namelen + valuelen + 32;
    // Room is made ahead, so that what is held is known before it grows.
    size_t need = st.fields.size() + 8 + namelen + valuelen;
    size_t room = need > st.held ? std::max({need, 2 * st.held, size_t{256}}) : st.held;
    if (st.header_bytes > kMaxHeaderList || self->held_ - st.held + room > kMaxHeldFields) {
      // The stream is reset and the rest of its header block skipped.
      self->Forget(it);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (room > st.held) {
      st.fields.reserve(room);
      self->held_ += st.fields.capacity() - st.held;
      st.held = st.fields.capacity();
    }
    AppendField(st.fields, {reinterpret_cast<const char*>(name), namelen},
                {reinterpret_cast<const char*>(value), valuelen});
    return 0;
  }

  // A request is answered at its end, or at its first DATA frame: no
  // route takes a body, so the body is dropped unread, and the stream is
  // reset once the reply has gone out.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_DATA || (frame->hd.type == NGHTTP2_HEADERS && end)) {
      auto* self = Self(user);
      if (auto it = self->streams_.find(frame->hd.stream_id);
          it != self->streams_.end() && !it->second->answered)
        it->second->early = !end;
      return self->Respond(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // A reply given while the body still came is whole: the client is told
    // to stop sending (NO_ERROR: the request was answered).
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto* self = Self(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end() && it->second->early &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = Self(user);
    if (auto it = self->streams_.find(stream_id); it != self->streams_.end()) self->Forget(it);
    return 0;
  }

  using Streams = std::unordered_map<int32_t, std::unique_ptr<H2Stream>>;
  void Forget(Streams::iterator it) {
    held_ -= it->second->held;
    if (it->second->answered) --replying_;
    streams_.erase(it);
  }

  int Respond(int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->answered) return 0;
    H2Stream& st = *it->second;
    RequestHead head = HeadOf(st.fields);
    held_ -= std::exchange(st.held, 0);
    FieldText().swap(st.fields);
    st.answered = true;
    st.head_only = head.method == "HEAD";
    ++replying_;
    ++answered_;
    // Made once a reply is due: a connection that never gets one does not
    // hold it.
    out_.reserve(kOutputRoom);
    RouteResult result = route_filter(head, routes_->terminal_count);
    WipeSecret(head.target);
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
    bool body = !st.head_only && !st.reply.body().empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = OnRead;
    nghttp2_submit_response(session_, id, headers, count, body ? &provider : nullptr);
    return 0;
  }

  std::shared_ptr<const RouteData> routes_;
  nghttp2_session* session_ = nullptr;
  Streams streams_;
  size_t held_ = 0;      // the room of every unfinished request's fields
  size_t replying_ = 0;  // answered streams that are still open
  uint64_t answered_ = 0;
  std::string out_;
  bool carries_data_ = false;  // out_ holds a piece of a reply's body
};

}  // namespace

net::awaitable<void> ServeHttp2(TlsStream& stream, ReadBuffer& buffer,
                                std::shared_ptr<const RouteData> routes, Deadline& deadline) {
  const ConnectionLimits limits = routes->limits;
  // Freed before the close: it holds the requests' fields (HPACK keeps
  // copies), a password among them.
  auto owned = std::make_unique<H2Connection>(std::move(routes));
  H2Connection& conn = *owned;
  bool received = conn.Receive(buffer.data().data(), buffer.size());
  buffer.consume(buffer.size());
  // While a reply goes out, the connection lives as long as the reply
  // moves; an unfinished request has its own limit from its first frame;
  // otherwise a wait for input is idleness, and `idle` starts it afresh.
  auto phase = [&](bool idle) {
    auto oldest = conn.OldestUnfinished();
    if (conn.Replying()) {
      deadline.Send(limits.request, oldest ? *oldest + limits.request : Clock::time_point::max());
    } else if (oldest) {
      deadline.Wait(*oldest + limits.request);
    } else if (idle) {
      deadline.Wait(limits.keep_alive);
    }
  };
  for (;;) {
    phase(false);
    // A write that fails or stalls leaves nothing to end properly.
    if (!co_await conn.Flush(stream, deadline)) {
      deadline.Abort();
      co_return;
    }
    if (!received || conn.Done()) break;
    phase(true);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kAwait);
    if (deadline.expired()) {
      // Time is up: say GOAWAY, within the time that closing TLS has.
      conn.Leave();
      deadline.Wait(kTlsCloseTime);
      if (!co_await conn.Flush(stream, deadline)) {
        deadline.Abort();
        co_return;
      }
      break;
    }
    if (ec) break;
    buffer.commit(n);
    uint64_t answered = conn.answered();
    received = conn.Receive(buffer.data().data(), n);
    buffer.consume(n);
    // A request's path may carry a password, and its TLS records were
    // decrypted on this thread's stack: wiped from the event loop's own
    // level once this handler has returned.
    if (conn.answered() != answered) net::post(stream.get_executor(), &WipeStack);
  }
  owned.reset();
  co_await CloseTls(stream, deadline);
}

}  // namespace vorn::webterm
