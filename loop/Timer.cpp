/*
 * Keeps each pending Tcl timer handler in a list node that stores its own iterator, so the node
 * can be removed in constant time.
 */
#include "loop/Timer.h"

Timer::~Timer() { cancel(); }

Tcl_TimerToken Timer::add_to_token_list(int ms) {
    tokens_.push_back(TimerToken{});
    auto pos = std::prev(tokens_.end());
    pos->timer = this;
    pos->position = pos;
    pos->handler = Tcl_CreateTimerHandler(ms, dispatch, &*pos);
    return pos->handler;
}

void Timer::cancel() {
    for (TimerToken& t : tokens_) Tcl_DeleteTimerHandler(t.handler);
    tokens_.clear();
}

void Timer::dispatch(ClientData data) {
    auto* token = static_cast<TimerToken*>(data);
    Timer* timer = token->timer;
    // Erasing first means a cancel() from within ttimeout() never deletes an already fired
    // handler.
    timer->tokens_.erase(token->position);  // `token` is gone from here on
    timer->ttimeout();
}
