#pragma once
// A visitor made of lambdas, for std::visit over a variant:
//   std::visit(overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace lumetra {

template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };

} // namespace lumetra
