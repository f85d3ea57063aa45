// The compiled part of the formatting library (fmt), built into the program and into the
// agent SDK: Debian ships it only as a shared library, which is built against the shared C++
// library, and a start that loads either pays for it. Everything else of fmt is in its
// headers; what they leave to the compiled part is defined by its own source, which the
// package ships as a header, with the four explicit instantiations that its headers declare.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;
}  // namespace detail
FMT_END_NAMESPACE
