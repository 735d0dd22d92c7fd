// Standard HTTP reason phrases. Statuses are always shown with our own phrase, never the one a server sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::net {

// The registered phrase of a status code, or an empty view for a code without one (such as 529).
std::string_view reason_phrase(std::uint16_t status);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_text(std::uint16_t status);

}  // namespace base::net
