// What a route takes from its request: the body read with its limit and decoded, the query, the path
// parameters. A refusal is the Rejection that the route answers with Response::rejection.
//
//   auto form = co_await extract::form<records::EdgeConnectForm>(request);
//   if (!form) co_return Response::rejection(form.error());
#pragma once

#include <optional>
#include <string_view>

#include "base/rt/task.hpp"
#include "desktop/server/decode.hpp"
#include "desktop/server/http.hpp"

namespace desktop::server::extract {

// The first Content-Type value of the request.
inline ContentType content_type(const Request& request) { return request.header("content-type"); }

// A JSON body: 415 for another content type, 413 over kBodyLimit, 400 for one that could not be read or parsed,
// 422 for one that does not fit T.
template <class T>
base::rt::Task<Decoded<T>> json(Request& request) {
  const auto type = content_type(request);
  // The content type is refused before anything is read.
  if (auto refused = json_request_rejection(type, ReadBody::of({}))) co_return std::unexpected(std::move(*refused));
  const auto body = co_await request.read_body(kBodyLimit);
  co_return decode_json_request<T>(type, body.view());
}

// The install route's body, which may be left out: no Content-Type, no record.
template <class T>
base::rt::Task<Decoded<std::optional<T>>> optional_json(Request& request) {
  const auto type = content_type(request);
  if (!type) co_return std::optional<T>{};
  auto r = co_await json<T>(request);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::optional<T>(std::move(*r));
}

// A URL-encoded form body: 415, 413, 400 as for JSON; 422 for a form that does not fit T.
template <class T>
base::rt::Task<Decoded<T>> form(Request& request) {
  const auto type = content_type(request);
  if (auto refused = form_request_rejection(type, ReadBody::of({}))) co_return std::unexpected(std::move(*refused));
  const auto body = co_await request.read_body(kBodyLimit);
  co_return decode_form_request<T>(type, body.view());
}

// The query: 400 when it does not fit T.
template <class T>
Decoded<T> query(const Request& request) {
  return read_query<T>(request.query().value_or(std::string_view{}));
}

// The route's path parameters, percent-decoded: 400 when they do not fit T.
template <class T>
Decoded<T> path(const Request& request) {
  std::vector<std::pair<std::string_view, std::string_view>> params;
  for (const auto& [n, v] : request.params()) params.emplace_back(n, v);
  return read_path<T>(params);
}

}  // namespace desktop::server::extract
