// Precompiled for every translation unit of base: Asio is the heaviest header the tree includes.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
