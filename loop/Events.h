#pragma once
// Work of the event loop that a long task lets run between its steps.

namespace loop {

// Handles the window events that are pending, without waiting, so that the
// interface stays responsive during a long run of work.
void handle_window_events();

}  // namespace loop
