#pragma once

namespace vorn::util {

// Builds one visitor out of several lambdas, for std::visit over a variant:
//   std::visit(util::Overloaded{[](const A&) {...}, [](const B&) {...}}, value);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vorn::util
