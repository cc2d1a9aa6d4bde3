/*
 * Turns the exception currently being handled into the number and detail that a caller receives.
 * It rethrows the exception inside a nested try and matches it by type.
 */
#include "base/errors.h"

#include <exception>
#include <new>
#include <variant>

namespace ondrel::base {

int32_t CurrentErrorNumber() {
  try {
    // Rethrowing lets the catch clauses below sort the handled exception by type. With no
    // exception in flight, a bare throw calls std::terminate, hence the catch-block-only rule.
    throw;
  } catch (const RuntimeError& e) {
    return e.number();
  } catch (const Error& e) {
    return e.number();
  } catch (const std::bad_alloc&) {
    return rt::kOutOfMemory;
  } catch (const std::length_error&) {
    return rt::kOutOfMemory;
  } catch (const std::out_of_range&) {
    return rt::kSubscriptOutOfRange;
  } catch (const std::overflow_error&) {
    return rt::kOverflow;
  } catch (const std::bad_variant_access&) {
    return rt::kTypeMismatch;
  } catch (...) {
    return rt::kInternalError;
  }
}

std::string CurrentErrorDetail() {
  try {
    throw;
  } catch (const RuntimeError& e) {
    return e.detail();
  } catch (const Error& e) {
    return e.detail();
  } catch (...) {
    return {};
  }
}

}  // namespace ondrel::base
