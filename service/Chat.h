#pragma once
// The subscribed services with their written conversations, and the two requests of the chat
// script: sending one message and fetching the new messages of every service.
#include "platform/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// One row of a conversation: a day header (empty Name), an own message sent from here (empty
// STime) or a message as the server keeps it.
struct TMess {
    std::string Name;
    std::string Text;
    std::string MTime;
    std::string STime;
    std::string IDmess;
    bool UnRead = false;
    bool operator==(const TMess&) const = default;
};

// One subscribed service.
struct service {
    std::string code;
    std::string Name;
    std::string servicepartner;
    std::string FullServiceTitle;
    std::string IDSrvc;
    std::string IDPartner;
    platform::TDateTime starts = 0;
    platform::TDateTime expiries = 0;
    std::vector<TMess> mess;
    bool UnSeenMess = false;
    std::string UnSent;
    std::string ActiveSpecialist;
};

// The services of the logged-in user. Every reader and writer, on whatever thread, holds
// ServicesLock: the message worker writes its fetch back while the GUI thread draws.
extern std::vector<service> Services;
extern std::mutex ServicesLock;
extern std::atomic<int> ServicesCount;
extern std::atomic<int> CurrentService;
extern std::atomic<int> PreviousService;

// Offset of the server's clock (local time of a server time = server time - ServerTimeShift)
// and the flag of the first fetch after a login, during which nothing is marked unread.
extern std::atomic<platform::TDateTime> ServerTimeShift;
extern std::atomic<bool> MessagesLoading;

// A copy of the services, taken under the lock.
std::vector<service> CopyServices();
// Runs f(Services) under the lock.
template <class F> auto WithServices(F&& f) {
    std::lock_guard lock(ServicesLock);
    return f(Services);
}

// Empties every conversation (at each login and log-out). A fetch that was already running
// then writes nothing back.
void ClearConversations();
// Counts the log-ins and log-outs, so that a fetch begun before one is recognised.
std::uint64_t SessionGeneration();

// The local date-time text of a moment ("short date, blank, long time" of the user's
// locale); the first 10 characters are the date that day headers compare.
std::string LocalDateTimeText(platform::TDateTime t);

// SENDCHATMESSAGE for Services[index] with the editor's text. On success the own row (after a
// day header when the day changed) is added and the editor emptied. Failures are reported to
// the user and change nothing.
bool SendChatMessage(int index, const std::string& parentID, const std::string& messageID);
// The same with the text given: on success the own row is added; the caller owns the editor.
bool SendChatText(int index, const std::string& parentID, const std::string& messageID,
                  const std::string& text);

// What one fetch needs to know besides the services.
struct TFetchContext {
    std::string agentID;
    platform::TDateTime now = 0;
    platform::TDateTime serverTimeShift = 0;
    bool loading = false;
};

// The request text of a fetch. Conversations without any message from others are emptied
// (they are fetched again from 90 days back); drops receives, per service, how many trailing
// rows the reply replaces.
std::string BuildFetchRequest(std::vector<service>& services, std::vector<std::size_t>& drops,
                              const TFetchContext& ctx);
// Takes a fetch reply apart into services. Returns nothing, and leaves services untouched,
// when the reply does not split into one block per service; otherwise whether any row was
// written. A VT VT ends a block only outside an entry's text and before what can only be the
// next block (another VT VT, a whole head, or after the last block anything without a
// further VT VT); what follows the last block is ignored. Within a block a TAB TAB ends an
// entry where a whole head (sender, identifier and a server time in the server's form, be
// its date real or not) follows, and the block's last TAB TAB ends its last entry; other tab
// pairs belong to the text. Pieces that are no entry, entries whose date does not exist and
// bytes after the last entry are left out and counted in skipped (optional).
std::optional<bool> ApplyFetchReply(std::string_view reply, std::vector<service>& services,
                                    const std::vector<std::size_t>& drops, const TFetchContext& ctx,
                                    std::size_t* skipped = nullptr);
// Tells the console that a fetch skipped count pieces, once per session generation; whether
// it did now.
bool ReportSkippedPieces(std::size_t count, std::uint64_t generation);
// Tells the console that a fetch reply was refused whole, once per session generation;
// whether it did now.
bool ReportRefusedReply(std::uint64_t generation);

// GETCLIENTREFUSEMESSAGESNEW on the given services (the worker's copy). A failed, cut,
// malformed or stopped fetch changes nothing and returns false; otherwise the new rows are
// in, the unseen-messages notice has gone to the GUI thread where needed (unless stopped
// meanwhile), and the result says whether any row was written. complete (optional) tells a
// finished fetch from a failed one.
bool GetClientRefuseMessagesNew(std::vector<service>& services, std::stop_token stop = {},
                                bool* complete = nullptr);

// The whole fetch of the message worker: copy the services, fetch, and write the result back
// into Services by service identifier, keeping what the GUI thread changed meanwhile (drafts,
// the specialist, rows it added, unread marks it cleared, a service the user opened). Returns
// the fetch's result. A fetch stopped before it could write back writes nothing.
bool FetchMessages(std::stop_token stop = {});

// A fetch in its two halves: the worker fetches on a copy, the GUI thread merges it.
struct TFetchResult {
    std::vector<service> snapshot; // what the fetch started from
    std::vector<service> fetched;  // what it made of it
    std::uint64_t generation = 0;  // SessionGeneration() when the snapshot was taken
    bool complete = false;         // the reply was read whole
    bool wrote = false;            // at least one row came in
};
// Worker side: no session data is written and nobody is told anything.
TFetchResult FetchMessagesCopy(std::stop_token stop = {});
// GUI side: merges a complete fetch into Services; returns whether any service then holds
// unseen messages (the caller gives the notice).
bool MergeFetchResult(const TFetchResult& result);

// Writes a finished fetch back. snapshot is what the fetch started from, fetched what it made
// of it; generation is SessionGeneration() when the snapshot was taken. Returns whether any
// service holds unseen messages afterwards.
bool MergeFetchedServices(const std::vector<service>& snapshot, const std::vector<service>& fetched,
                          std::uint64_t generation);

// The server's clock offset for the time of day: 0.125 minus the fraction of (now - server
// date), keeping its sign. Nothing when GETDATE failed, so the caller keeps the old offset.
std::optional<platform::TDateTime> GetServerTimeShift();
// Sets ServerTimeShift from GETDATE; false (and the offset unchanged) when that failed.
bool UpdateServerTimeShift();
