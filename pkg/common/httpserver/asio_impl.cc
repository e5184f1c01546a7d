// The one translation unit that compiles Boost.Asio (with its SSL part) and Beast. Every target
// that includes Asio or Beast links common_httpserver_asio, which carries the matching
// definitions, so that their templates' non-template parts are compiled here only.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <utility>  // before Asio (coroutine support detection on g++ 12)
