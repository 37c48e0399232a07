#pragma once
// The user's presence goes to the agent server from a worker of its own, so that a stalled
// server never holds the window that changed it. Posts go out one at a time in their order.
#include <functional>
#include <stop_token>

// Queues post for the presence worker (started at the first post). While the server stalls
// the queue is bounded: the oldest waiting post gives way, the newest state always goes.
void PostPresence(std::function<void(std::stop_token)> post);
// Ends the worker: a post on its way is stopped at once, a waiting one dropped. A later post
// starts a new worker.
void StopPresencePosts();
// Waits until nothing is waiting or on its way (tests and orderly ends).
void DrainPresencePosts();
