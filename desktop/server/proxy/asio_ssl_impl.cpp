// Asio's TLS layer, built once here (BOOST_ASIO_SEPARATE_COMPILATION) for the platform websocket client.
#include <boost/asio/ssl/impl/src.hpp>
