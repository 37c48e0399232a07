#pragma once
// The user's presence goes to the agent server from a worker of its own while the program's
// main window runs, so that a stalled server never holds the window that changed it. Posts go
// out one at a time in their order. Without the worker (before the main window's set-up,
// after its end) a post is made at once on the calling thread.
#include <functional>
#include <stop_token>

// Hands post to the worker when it is switched on, otherwise runs it here. A state says
// everything its predecessors said: while one post is on its way, only the newest waits.
void PostPresence(std::function<void(std::stop_token)> post);
// Switches the worker on (the main window's set-up, and again after a session's end).
void StartPresencePosts();
// Switches it off: a post on its way is stopped at once, the waiting one dropped, and the
// worker's thread has ended when this returns. Done before a session ends at the server, so
// that nothing of the old session's presence follows its end.
void StopPresencePosts();
