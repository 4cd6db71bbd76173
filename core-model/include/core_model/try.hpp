// Error propagation for functions that return std::expected.
//
// QM_TRY(expr) evaluates `expr` (a std::expected<T, E>) and, when it holds an
// error, returns that error from the enclosing function, converted to the
// enclosing function's error type (the conversion must be implicit, as the
// typed errors' converting constructors are).
//
//   QM_TRY(stmt.bind(1, key));
//
// QM_ASSIGN_OR_RETURN(lhs, expr) does the same and, on success, assigns the
// value to `lhs`, which may be a declaration:
//
//   QM_ASSIGN_OR_RETURN(auto row, stmt.step());
//
// QM_TRY_MAP(expr, fn) and QM_ASSIGN_OR_RETURN_MAP(lhs, expr, fn) return
// `std::unexpected(fn(error))` instead, for errors that need an explicit
// mapping (a message prefix, another kind).
//
// Both evaluate `expr` exactly once. Not for coroutines (they `return`).
#pragma once

#include <expected>
#include <utility>

#define QM_TRY_CONCAT_INNER_(a, b) a##b
#define QM_TRY_CONCAT_(a, b) QM_TRY_CONCAT_INNER_(a, b)
#define QM_TRY_TMP_ QM_TRY_CONCAT_(qm_try_result_, __LINE__)

#define QM_TRY(expr)                                                       \
  do {                                                                     \
    if (auto qm_try_r_ = (expr); !qm_try_r_)                               \
      return std::unexpected(std::move(qm_try_r_).error());                \
  } while (0)

#define QM_TRY_MAP(expr, fn)                                               \
  do {                                                                     \
    if (auto qm_try_r_ = (expr); !qm_try_r_)                               \
      return std::unexpected((fn)(std::move(qm_try_r_).error()));          \
  } while (0)

#define QM_ASSIGN_OR_RETURN(lhs, expr)                                     \
  auto QM_TRY_TMP_ = (expr);                                               \
  if (!QM_TRY_TMP_) return std::unexpected(std::move(QM_TRY_TMP_).error()); \
  lhs = std::move(*QM_TRY_TMP_)

#define QM_ASSIGN_OR_RETURN_MAP(lhs, expr, fn)                             \
  auto QM_TRY_TMP_ = (expr);                                               \
  if (!QM_TRY_TMP_)                                                        \
    return std::unexpected((fn)(std::move(QM_TRY_TMP_).error()));          \
  lhs = std::move(*QM_TRY_TMP_)
