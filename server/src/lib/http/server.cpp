#include "http/server.hpp"

#include "base/exception_text.hpp"
#include "http/address_slots.hpp"
#include "http/cors.hpp"
#include "http/json_content_type.hpp"
#include "log/log.hpp"
#include "runtime/executor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace tessaly::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

class Session;

// The open connections of one serving, kept on one strand so that the drain
// can reach each of them and learn when the last one has gone.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  Connections(asio::any_io_executor strand, std::size_t per_address)
      : strand_(strand), all_closed_(strand), slots_(per_address) {
    all_closed_.expires_at(asio::steady_timer::time_point::max());
  }

  // On the strand: a slot for a new connection from `peer`, or false when its address has none left.
  bool admit(const asio::ip::address& peer) { return slots_.take(peer); }

  // On the strand, for a connection that `admit` let in.
  std::uint64_t add(std::weak_ptr<Session> session, const asio::ip::address& peer) {
    sessions_.emplace(next_id_, Open{std::move(session), peer});
    return next_id_++;
  }

  // From any thread, when a session ends.
  void remove(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
      const auto it = self->sessions_.find(id);
      if (it == self->sessions_.end()) return;
      self->slots_.give_back(it->second.peer);
      self->sessions_.erase(it);
      if (self->sessions_.empty()) self->all_closed_.cancel();
    });
  }

  // On the strand: asks every session to close once its current request is answered,
  // and waits until all have.
  asio::awaitable<void> drain();

 private:
  struct Open {
    std::weak_ptr<Session> session;
    asio::ip::address peer;
  };

  asio::any_io_executor strand_;
  asio::steady_timer all_closed_;
  std::unordered_map<std::uint64_t, Open> sessions_;
  AddressSlots slots_;
  std::uint64_t next_id_ = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const tcp::endpoint& client, std::shared_ptr<const Router> router,
          std::shared_ptr<Connections> connections, const ServerLimits& limits)
      : stream_(std::move(socket)),
        client_(client),
        router_(std::move(router)),
        connections_(std::move(connections)),
        limits_(limits) {}

  ~Session() { connections_->remove(id_); }

  void start(std::uint64_t id) {
    id_ = id;
    // Whatever goes wrong on one connection ends that connection only.
    asio::co_spawn(
        stream_.get_executor(), [self = shared_from_this()] { return self->run(); },
        [](std::exception_ptr failure) {
          if (!failure) return;
          const auto text = exception_text(failure);
          if (!text) std::rethrow_exception(failure);
          log::error(log::server, "HTTP connection failed: {}", *text);
        });
  }

  // From any thread.
  void stop_when_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->idle_) self->stream_.cancel();
    });
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // How a connection ends.
  enum class Ending {
    Close,
    // Answered before the request was read in full: the client may still be sending.
    Linger,
    // The client stopped reading or sending: what is queued for it is dropped.
    Abort,
  };

  // What came of reading a request's body.
  struct BodyRead {
    enum class Outcome { Read, Refused, ConnectionGone };
    Outcome outcome;
    Response refusal;  // the answer to a refused body
  };

  // The answer to one request, and whether the connection carries another.
  struct Reply {
    Response response;
    bool keep_alive;
  };

  asio::awaitable<void> run();
  asio::awaitable<boost::system::error_code> read_header(Parser& parser);
  asio::awaitable<Ending> refuse_unreadable(const boost::system::error_code& ec);
  asio::awaitable<std::optional<Reply>> respond(Parser& parser);
  asio::awaitable<BodyRead> read_body(Parser& parser, const Request& head);
  asio::awaitable<bool> write(const Response& response, bool head_only, unsigned version, bool keep_alive);
  asio::awaitable<void> end(Ending ending);
  asio::awaitable<bool> drop_input();

  beast::tcp_stream stream_;
  tcp::endpoint client_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<Connections> connections_;
  ServerLimits limits_;
  std::uint64_t id_ = 0;
  bool idle_ = true;
  bool stopping_ = false;
  bool silent_ = true;  // nothing received yet
};

asio::awaitable<void> Connections::drain() {
  for (auto& [id, open] : sessions_) {
    if (auto session = open.session.lock()) session->stop_when_idle();
  }
  while (!sessions_.empty()) {
    boost::system::error_code ec;
    co_await all_closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// A target in absolute form ("http://host:port/path?query") names its
// resource by the path and query alone, as the origin form does.
std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(target.substr(0, scheme_end))) return std::string(target);
  const auto after_authority = target.substr(scheme_end + 3);
  const auto path_start = after_authority.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  const auto rest = after_authority.substr(path_start);
  return rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
}

Request request_from(const bhttp::request<bhttp::string_body>& message, const tcp::endpoint& client) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = origin_form(message.target());
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.client = client;
  return request;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Chunked is the only transfer coding read; any other would hand the route
// a body it cannot understand, and its framing cannot be trusted.
bool has_unknown_transfer_coding(const bhttp::request_header<>& head) {
  std::size_t codings = 0;
  bool only_chunked = true;
  for (const auto& field : boost::make_iterator_range(head.equal_range(bhttp::field::transfer_encoding))) {
    for (const auto& coding : bhttp::token_list(field.value())) {
      ++codings;
      only_chunked = only_chunked && beast::iequals(coding, "chunked");
    }
  }
  return codings > 1 || !only_chunked;
}

Response method_not_allowed() { return Response::text(405, "Method Not Allowed"); }

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response with_cors(Response response) {
  add_cors_headers(response);
  return response;
}

// A route's answer; what escapes the handler is logged and answered as a server fault.
asio::awaitable<Response> call(const Handler& handler, Request request) {
  try {
    auto response = co_await handler(std::move(request));
    co_return response;
  } catch (const std::exception& e) {
    log::error(log::server, "HTTP handler failed: {}", e.what());
  }
  co_return Response::text(500, "Internal Server Error");
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

asio::awaitable<Session::BodyRead> Session::read_body(Parser& parser, const Request& head) {
  using enum BodyRead::Outcome;
  if (parser.is_done()) co_return BodyRead{Read, {}};
  // Refused before the client is asked for the body.
  if (const auto length = parser.content_length(); length && *length > limits_.body_limit) {
    co_return BodyRead{Refused, body_too_large()};
  }
  if (const auto expect = head.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
    const Response go_on{100, std::string(), {}};
    const bool sent = co_await write(go_on, true, parser.get().version(), true);
    if (!sent) co_return BodyRead{ConnectionGone, {}};
  }
  parser.body_limit(limits_.body_limit);
  boost::system::error_code ec;
  stream_.expires_after(limits_.body_timeout);
  co_await bhttp::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return BodyRead{Read, {}};
  if (ec == bhttp::error::body_limit) co_return BodyRead{Refused, body_too_large()};
  co_return BodyRead{Refused, Response::text(400, "Failed to buffer the request body: " + ec.message())};
}

asio::awaitable<bool> Session::write(const Response& response, bool head_only, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::span_body<const char>> message;
  message.version(version);
  message.result(response.status);
  for (const auto& h : response.headers) message.set(h.name, h.value);
  const auto body = response.body_view();
  if (response.status != 100) {
    message.content_length(body.size());
    message.keep_alive(keep_alive);
  }
  if (!head_only) message.body() = {body.data(), body.size()};

  boost::system::error_code ec;
  stream_.expires_after(limits_.write_timeout);
  bhttp::response_serializer<bhttp::span_body<const char>> serializer(message);
  if (head_only) {
    co_await bhttp::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await bhttp::async_write(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

asio::awaitable<void> Session::run() {
  // Until the session closes on its own terms, a close drops what is still
  // queued for the client: the stream closes the socket itself when a time
  // limit strikes, and a client that stopped reading must not leave its
  // unsent answer to the kernel.
  boost::system::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Ending ending = Ending::Close;
  while (!stopping_) {
    Parser parser;
    if (const auto unread = co_await read_header(parser)) {
      ending = co_await refuse_unreadable(unread);
      break;
    }
    auto reply = co_await respond(parser);
    if (!reply) {
      ending = Ending::Abort;
      break;
    }
    const auto& head = parser.get();
    const bool keep_alive = reply->keep_alive && !stopping_;
    if (!co_await write(reply->response, head.method() == bhttp::verb::head, head.version(), keep_alive)) {
      ending = Ending::Abort;
      break;
    }
    if (!keep_alive) {
      ending = parser.is_done() ? Ending::Close : Ending::Linger;
      break;
    }
  }
  co_await end(ending);
}

// Waits for the next request and reads its header; an error says why there is none.
asio::awaitable<boost::system::error_code> Session::read_header(Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  // The body limit applies once the route is known: a JSON route refuses a
  // wrong content type before it looks at the length.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  idle_ = true;
  if (std::exchange(silent_, false) && buffer_.size() == 0) {
    // A new connection has the shorter limit until its first bytes come.
    stream_.expires_after(limits_.silence_timeout);
    std::size_t got = 0;
    std::tie(ec, got) = co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)),
                                                         asio::as_tuple(asio::use_awaitable));
    buffer_.commit(got);
  }
  if (!ec) {
    stream_.expires_after(limits_.header_timeout);
    co_await bhttp::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  idle_ = false;
  co_return ec;
}

// A peer that closed, went silent or was asked to stop gets no answer; one
// that sent something unreadable is told so.
asio::awaitable<Session::Ending> Session::refuse_unreadable(const boost::system::error_code& ec) {
  std::optional<Response> refusal;
  if (ec == bhttp::error::header_limit) {
    refusal = Response::text(431, "Request Header Fields Too Large");
  } else if (is_parse_error(ec)) {
    refusal = Response::text(400, "Bad Request");
  }
  if (!refusal) co_return ec == beast::error::timeout ? Ending::Abort : Ending::Close;
  const bool sent = co_await write(*refusal, false, 11, false);
  co_return sent ? Ending::Linger : Ending::Abort;
}

// Chooses the answer by the request's framing, method, route and content
// type. Nothing when the connection went away before it could be answered.
asio::awaitable<std::optional<Session::Reply>> Session::respond(Parser& parser) {
  const auto& head = parser.get();
  Request request = request_from(head, client_);
  // Taken from the header alone: trailers of a chunked body have no say.
  const bool keep_alive = head.keep_alive();
  if (has_unknown_transfer_coding(head)) co_return Reply{with_cors(Response::text(400, "Bad Request")), false};
  const bool preflight = request.method == "OPTIONS";
  const auto route = preflight ? Route{} : router_->find(request.method, path_of(request.target));
  if (route.handler && route.body == BodyKind::Json && !is_json_content_type(request.header("content-type"))) {
    // Refused before its body is read, so the connection cannot carry another request.
    co_return Reply{with_cors(Response::text(415, std::string(kJsonContentTypeRejection))), false};
  }

  auto body = co_await read_body(parser, request);
  switch (body.outcome) {
    case BodyRead::Outcome::ConnectionGone: co_return std::nullopt;
    case BodyRead::Outcome::Refused: co_return Reply{with_cors(std::move(body.refusal)), false};
    case BodyRead::Outcome::Read: break;
  }
  if (preflight) co_return Reply{preflight_response(), keep_alive};
  if (!route.handler) co_return Reply{with_cors(method_not_allowed()), keep_alive};
  request.body = std::move(parser.get().body());
  auto answer = co_await call(*route.handler, std::move(request));
  co_return Reply{with_cors(std::move(answer)), keep_alive};
}

asio::awaitable<void> Session::end(Ending ending) {
  boost::system::error_code ignored;
  auto& socket = stream_.socket();
  if (ending == Ending::Linger) {
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    ending = co_await drop_input() ? Ending::Close : Ending::Abort;
  }
  if (ending == Ending::Close) {
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  stream_.close();
}

// Reads and drops what the client still sends, so that its unread request
// cannot turn the close into a reset before it has read the answer. True
// when the client ended its side within the bounds.
asio::awaitable<bool> Session::drop_input() {
  std::array<char, 16 * 1024> scratch;
  std::size_t dropped = 0;
  // A stop need not wait for this.
  idle_ = true;
  stream_.expires_after(limits_.linger_timeout);
  while (!stopping_ && dropped <= limits_.linger_limit) {
    const auto [ec, got] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec == asio::error::eof;
    dropped += got;
  }
  co_return false;
}

// Failures of accept that concern one connection or a passing shortage, not the listener.
bool is_transient(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::make_error_code(errc_t::too_many_files_open_in_system) ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

// The answer to a connection over its address's cap. It fits any socket's
// send buffer, so it is written whole at once, before anything is read: the
// refusal costs no wait and holds no descriptor beyond the accept.
const std::string& over_the_cap_answer() {
  static const std::string bytes = [] {
    const auto response = with_cors(Response::text(429, "Too many open connections from your address"));
    bhttp::response<bhttp::string_body> message{bhttp::status::too_many_requests, 11};
    for (const auto& h : response.headers) message.set(h.name, h.value);
    message.body() = std::string(response.body_view());
    message.keep_alive(false);
    message.prepare_payload();
    std::ostringstream out;
    out << message;
    return out.str();
  }();
  return bytes;
}

void refuse_over_the_cap(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.send(asio::buffer(over_the_cap_answer()), 0, ignored);
  // What the request has sent so far is read, so that the close does not
  // turn into a reset that could cost the client the answer.
  std::array<char, 4096> scratch;
  socket.receive(asio::buffer(scratch), 0, ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                             std::shared_ptr<Connections> connections, ServerLimits limits) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    boost::system::error_code ec;
    // A strand of its own over the runtime, not behind the serving's strand.
    tcp::socket socket(asio::make_strand(runtime::without_strand(acceptor.get_executor())));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!is_transient(ec)) co_return std::error_code(ec);
      // Out of descriptors: give the open connections a moment to release some.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already; the socket closes with it
    if (!connections->admit(peer.address())) {
      refuse_over_the_cap(socket);
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket), peer, router, connections, limits);
    session->start(connections->add(session, peer.address()));
  }
}

asio::awaitable<std::error_code> serve_on_strand(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                                 asio::awaitable<void> shutdown, ServerLimits limits,
                                                 std::shared_ptr<Connections> connections) {
  auto outcome = co_await (accept_loop(acceptor, router, connections, limits) || std::move(shutdown));
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_await connections->drain();
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return std::error_code();
}

}  // namespace

asio::awaitable<std::error_code> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                       asio::awaitable<void> shutdown, ServerLimits limits) {
  // The caller's strand, awaited in place: a hop to a strand of our own
  // would let a cancellation of the caller meet the serving's end there.
  const auto strand = co_await asio::this_coro::executor;
  assert(runtime::is_strand(strand) && "serving runs on its caller's strand");
  auto connections = std::make_shared<Connections>(strand, limits.connections_per_address);
  co_return co_await serve_on_strand(std::move(acceptor), std::move(router), std::move(shutdown), limits, connections);
}

}  // namespace tessaly::http
