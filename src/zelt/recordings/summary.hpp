// Two small tasks of the recordings page: the summary types that the send
// form offers, fetched from the minutes service, and opening the finished
// minutes of a sent recording in the portal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zelt::shell {
class App;
}

namespace zelt::recordings {

// Hands the service's summary types (or {"error": text}) to the page.
boost::asio::awaitable<void> summary_types(shell::App& app);

// Brings the portal to the front and asks it to open the minutes; a failure
// reaches the page as the recording's error status.
boost::asio::awaitable<void> open_minutes(shell::App& app, std::string lorvane_id, std::string recording_id);

// The portal's application identifier for the client's own: without a
// trailing ".zelt".
std::string portal_identifier(std::string own);

}  // namespace zelt::recordings
