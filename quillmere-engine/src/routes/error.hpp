// The error of a route body: the status the answer carries and the message
// the user sees ({"error": message}). The frame turns it into the answer in
// one place (`error_response`); bodies only say what went wrong.
//
// The store's and the engine's errors convert implicitly (status 500 with
// their display text), so QM_TRY and QM_ASSIGN_OR_RETURN work in a body.
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"

namespace core_store {
class StoreError;
}

namespace quillmere_engine {
class EngineError;
}

namespace quillmere_engine::routes {

struct RouteError {
  uint16_t status = 500;
  std::string message;

  RouteError(uint16_t status_code, std::string text) : status(status_code), message(std::move(text)) {}
  // 500 with the store error's text: a store that cannot be opened or an
  // operation that failed.
  RouteError(const core_store::StoreError& e);  // NOLINT: implicit, for QM_TRY
  RouteError(const EngineError& e);             // NOLINT: implicit, for QM_TRY

  static RouteError bad_request(std::string_view text) { return {400, std::string(text)}; }
  static RouteError forbidden(std::string_view text) { return {403, std::string(text)}; }
  static RouteError not_found(std::string_view text) { return {404, std::string(text)}; }
  static RouteError internal(std::string_view text) { return {500, std::string(text)}; }
};

template <class T>
using RouteResult = std::expected<T, RouteError>;

// {"error": message} with the error's status.
http::Response error_response(const RouteError& error);

}  // namespace quillmere_engine::routes
