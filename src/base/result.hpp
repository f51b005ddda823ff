// Error values of the whole program: an operation returns its value or the
// Russian error text that callers log or show unchanged.
#pragma once

#include <boost/outcome.hpp>

#include <string>
#include <utility>

namespace zelt {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// Reading the value of a failed result is a programming error: it terminates.
template <class T>
using result = outcome::basic_result<T, std::string, outcome::policy::terminate>;

// A failed result carrying an error text.
inline auto fail(std::string text) { return outcome::failure(std::move(text)); }

// The success value of a result<void>.
inline auto ok() { return outcome::success(); }

}  // namespace zelt
