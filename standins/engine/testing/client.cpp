#include "standins/engine/testing/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace velmoran::standin::test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Runs one asynchronous operation to its end; the stream's expiry bounds it.
template <class Start>
beast::error_code run_op(asio::io_context& ioc, Start&& start) {
  // Starts as a failure, so an operation whose handler never runs is not taken for a success.
  beast::error_code result = asio::error::operation_aborted;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped; without the restart, the second run_op
  // on the same context would return before its operation finished.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string("<none>") : it->second;
}

nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
              int timeout_ms) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Set once before the connect, so the limit covers connect, write and read together: with 5000
  // ms, a connect that takes 4000 leaves 1000 for the rest.
  stream.expires_after(std::chrono::milliseconds(timeout_ms));
  const tcp::endpoint ep = loopback(port);
  if (run_op(ioc, [&](auto h) { stream.async_connect(ep, h); })) return {};
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  if (run_op(ioc, [&](auto h) { http::async_write(stream, req, h); })) return {};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (run_op(ioc, [&](auto h) { http::async_read(stream, buf, res, h); })) return {};
  Reply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  // Repeated fields collapse to the last one, and names keep the spelling the server sent, which
  // Reply::header must match exactly, case included.
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

struct WebSocketClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}
WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::open(std::uint16_t port, const std::string& target, const std::string& auth) {
  auto& ioc = impl_->ioc;
  auto& ws = impl_->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::seconds(5));
  const tcp::endpoint ep = loopback(port);
  if (run_op(ioc, [&](auto h) { lowest.async_connect(ep, h); })) return false;
  // The decorator edits the upgrade request, so it must be set before async_handshake sends it.
  if (!auth.empty())
    ws.set_option(websocket::stream_base::decorator(
        [auth](websocket::request_type& r) { r.set(http::field::authorization, auth); }));
  websocket::response_type res;
  const auto ec = run_op(ioc, [&](auto h) { ws.async_handshake(res, "127.0.0.1", target, h); });
  status = static_cast<int>(res.result_int());
  return !ec;
}

std::optional<std::string> WebSocketClient::read(int timeout_ms) {
  auto& ws = impl_->ws;
  // Replaces the deadline left by open or an earlier read, which would otherwise cut this wait
  // short.
  beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(timeout_ms));
  beast::flat_buffer buf;
  // A message that is not text is consumed and dropped, so the next call waits for the one after
  // it.
  if (run_op(impl_->ioc, [&](auto h) { ws.async_read(buf, h); }) || !ws.got_text()) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

StreamHead stream_head(std::uint16_t port, const std::string& target, const std::string& authorization,
                       int timeout_ms) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::milliseconds(timeout_ms));
  const tcp::endpoint ep = loopback(port);
  if (run_op(ioc, [&](auto h) { stream.async_connect(ep, h); })) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::authorization, authorization);
  if (run_op(ioc, [&](auto h) { http::async_write(stream, req, h); })) return {};
  // A parser can stop after the head, so a reply whose body never ends still gets past this read.
  http::response_parser<http::string_body> parser;
  beast::flat_buffer buf;
  if (run_op(ioc, [&](auto h) { http::async_read_header(stream, buf, parser, h); })) return {};
  return {true, parser.chunked(), std::string(parser.get()[http::field::content_type])};
}

}  // namespace velmoran::standin::test
