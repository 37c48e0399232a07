#include "service/Chat.h"

#include "platform/CodePage.h"
#include "service/ClientUi.h"
#include "service/Params.h"
#include "service/SendRequest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace platform::literals;

std::vector<service> Services;
std::mutex ServicesLock;
std::atomic<int> ServicesCount{0};
std::atomic<int> CurrentService{0};
std::atomic<int> PreviousService{0};
std::atomic<platform::TDateTime> ServerTimeShift{0};
std::atomic<bool> MessagesLoading{false};

namespace {
std::atomic<std::uint64_t> gGeneration{0};
// The session in which skipped pieces of a fetch were last reported (none yet: the maximum).
std::atomic<std::uint64_t> gSkipReported{~std::uint64_t{0}};
// The same for a reply refused whole.
std::atomic<std::uint64_t> gRefusalReported{~std::uint64_t{0}};

// Entry layout of a fetch reply: sender (6), identifier (36), server time (19), text.
constexpr std::size_t kSenderLen = 6, kIdLen = 36, kSTimeLen = 19;
constexpr std::size_t kEntryHead = kSenderLen + kIdLen + kSTimeLen;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "yyyy-mm-dd hh:nn:ss" as the server writes it, whether or not the date exists.
bool HasServerTimeShape(std::string_view t) {
    if (t.size() != kSTimeLen) return false;
    static constexpr std::string_view kShape = "9999-99-99 99:99:99";
    for (std::size_t i = 0; i < kShape.size(); ++i)
        if (kShape[i] == '9' ? !IsDigit(t[i]) : t[i] != kShape[i]) return false;
    return true;
}

std::optional<platform::TDateTime> ParseServerTime(std::string_view t) {
    if (!HasServerTimeShape(t)) return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    platform::DateTimeParts p{num(0, 4),  num(5, 2),  num(8, 2), num(11, 2),
                              num(14, 2), num(17, 2), 0};
    if (!platform::IsValidDateTime(p)) return std::nullopt;
    return platform::EncodeDateTime(p);
}

std::string DateText(const std::string& dateTimeText) {
    return dateTimeText.substr(0, 10);
}

bool NeedsDayHeader(const std::vector<TMess>& mess, const std::string& date) {
    return mess.empty() || mess.back().MTime.substr(0, 10) != date;
}

// A day header before a row of date, when the conversation's last row is of another day.
void AppendDayHeader(std::vector<TMess>& mess, const std::string& date, bool unread) {
    if (!NeedsDayHeader(mess, date)) return;
    TMess header;
    header.Text = date;
    header.UnRead = unread;
    mess.push_back(std::move(header));
}
} // namespace

std::vector<service> CopyServices() {
    std::lock_guard lock(ServicesLock);
    return Services;
}

void ClearConversations() {
    std::lock_guard lock(ServicesLock);
    ++gGeneration;
    for (service& s : Services)
        s.mess.clear();
}

std::uint64_t SessionGeneration() {
    return gGeneration.load();
}

std::string LocalDateTimeText(platform::TDateTime t) {
    // Hours without a leading zero, as a Russian locale writes its long time.
    return FormatDateTimeStr("dd/mm/yyyy h:nn:ss", t);
}

bool SendChatMessage(int index, const std::string& parentID, const std::string& messageID) {
    std::string text;
    RunOnGuiThread([&] { text = GetClientUi().EditorText(); });
    if (!SendChatText(index, parentID, messageID, text)) return false;
    RunOnGuiThread([] { GetClientUi().ClearEditor(); });
    return true;
}

bool SendChatText(int index, const std::string& parentID, const std::string& messageID,
                  const std::string& text) {
    std::string agent = AgentID.get();
    std::string idSrvc;
    {
        std::lock_guard lock(ServicesLock);
        if (index < 0 || static_cast<std::size_t>(index) >= Services.size()) return false;
        idSrvc = Services[static_cast<std::size_t>(index)].IDSrvc;
    }
    // Tabs and vertical tabs separate the fetch reply's entries and blocks: in a text they
    // go as blanks, so that the message comes back whole.
    std::string sent = text;
    std::replace_if(
        sent.begin(), sent.end(), [](char c) { return c == '\t' || c == '\v'; }, ' ');
    std::string request = RequestText(
        {"SENDCHATMESSAGE:", kReqNL, agent, agent, idSrvc, parentID, messageID, sent, kReqEnd});
    TPosted posted = PostRequest(TScript::Chat, request, false);
    if (!posted.ok) {
        ShowInfoBox(std::string("Ошибка соединения с сервером агента"_cp));
        return false;
    }
    if (posted.reply == "SENDMESSAGE: FAIL") {
        ShowInfoBox(std::string("Сообщение не отправлено"_cp));
        return false;
    }
    if (posted.reply != "SENDMESSAGE: SUCCESS") {
        ShowServerError(-1);
        return false;
    }
    std::string now = LocalDateTimeText(platform::Now());
    {
        std::lock_guard lock(ServicesLock);
        // The list may have changed while the request ran (a new login): the message belongs
        // to the service it was sent to, found by its identifier.
        auto it = std::find_if(Services.begin(), Services.end(),
                               [&](const service& s) { return s.IDSrvc == idSrvc; });
        if (it != Services.end()) {
            AppendDayHeader(it->mess, DateText(now), false);
            TMess own;
            own.Name = agent;
            own.IDmess = messageID;
            own.MTime = now;
            own.Text = sent;
            it->mess.push_back(own);
        }
    }
    return true;
}

std::string BuildFetchRequest(std::vector<service>& services, std::vector<std::size_t>& drops,
                              const TFetchContext& ctx) {
    std::string request = RequestText({"GETCLIENTREFUSEMESSAGESNEW:", kReqNL});
    drops.assign(services.size(), 0);
    std::string ninetyDaysBack;
    for (std::size_t i = 0; i < services.size(); ++i) {
        service& s = services[i];
        auto newest = std::find_if(s.mess.rbegin(), s.mess.rend(), [&](const TMess& m) {
            return !m.Name.empty() && m.Name != ctx.agentID;
        });
        std::string since;
        if (newest != s.mess.rend()) {
            since = newest->STime;
            drops[i] = static_cast<std::size_t>(newest - s.mess.rbegin());
        } else {
            s.mess.clear();
            if (ninetyDaysBack.empty()) {
                // The server reads its own fixed form, whatever separators the user's locale
                // has.
                static constexpr TFormatSettings kServerForm{'.', '-', ':'};
                platform::TDateTime t = ctx.now - 90 + ctx.serverTimeShift;
                ninetyDaysBack = FormatDateTimeStr("yyyy-mm-dd hh:nn:ss", t, kServerForm);
            }
            since = ninetyDaysBack;
        }
        request += RequestText({ctx.agentID, s.IDSrvc, since, kReqTab, kReqTab});
    }
    request += kReqEnd;
    return request;
}

namespace {
// A whole entry head at the start of rest: sender and identifier without the separators of
// the reply in them, then a server time in the server's form. Only the form counts here: an
// entry whose date does not exist must still end the text before it and begin its block, or
// one such entry would glue itself onto a message or refuse the whole reply at every poll;
// the row reader skips it on its own.
bool StartsWithHead(std::string_view rest) {
    if (rest.size() < kEntryHead) return false;
    if (rest.substr(0, kSenderLen + kIdLen).find_first_of("\t\v") != std::string_view::npos)
        return false;
    return HasServerTimeShape(rest.substr(kSenderLen + kIdLen, kSTimeLen));
}

// The blocks of the first count services. A specialist's text may hold a VT VT (a soft line
// break pasted from a word processor): a VT VT ends a block only where no entry's text is
// running (no whole head since the block's start or its last TAB TAB) and what follows can
// only be the next block: another VT VT, a whole head, or, after the last block, anything
// without a further VT VT. Nothing when the reply does not split into count blocks.
std::optional<std::vector<std::string_view>> SplitBlocks(std::string_view reply,
                                                         std::size_t count) {
    constexpr auto npos = std::string_view::npos;
    std::vector<std::string_view> blocks;
    std::size_t start = 0;    // of the current block
    std::size_t textFrom = 0; // after the block's last TAB TAB so far
    std::size_t nextTab = reply.find("\t\t");
    for (std::size_t vv = reply.find("\v\v"); blocks.size() < count;
         vv = reply.find("\v\v", vv + 1)) {
        if (vv == npos) return std::nullopt;
        while (nextTab != npos && nextTab + 2 <= vv) {
            textFrom = nextTab + 2;
            nextTab = reply.find("\t\t", nextTab + 1);
        }
        if (StartsWithHead(reply.substr(textFrom, vv - textFrom))) continue;
        std::string_view after = reply.substr(vv + 2);
        bool ends = after.starts_with("\v\v") || StartsWithHead(after) ||
                    (blocks.size() + 1 == count && after.find("\v\v") == npos);
        if (!ends) continue;
        blocks.push_back(reply.substr(start, vv - start));
        start = textFrom = vv + 2;
        vv = start - 1; // the next block's search begins after both VTs
    }
    return blocks;
}

// The pieces of one service's block that end as entries do. A TAB TAB ends an entry where a
// whole head follows it; the block's last one always ends its last entry. Any other belongs
// to the text, so a text with tabs in it costs nothing. Bytes after the last end are no
// entry: cut counts them.
std::vector<std::string_view> BlockPieces(std::string_view block, std::size_t& cut) {
    std::vector<std::string_view> pieces;
    const std::size_t last = block.rfind("\t\t");
    if (last == std::string_view::npos) {
        cut = block.empty() ? 0 : 1;
        return pieces;
    }
    std::size_t start = 0;
    for (std::size_t tt = block.find("\t\t"); tt < last; tt = block.find("\t\t", tt + 1)) {
        if (!StartsWithHead(block.substr(tt + 2))) continue;
        pieces.push_back(block.substr(start, tt - start));
        start = tt + 2;
    }
    pieces.push_back(block.substr(start, last - start));
    cut = last + 2 < block.size() ? 1 : 0;
    return pieces;
}
} // namespace

std::optional<bool> ApplyFetchReply(std::string_view reply, std::vector<service>& services,
                                    const std::vector<std::size_t>& drops, const TFetchContext& ctx,
                                    std::size_t* skipped) {
    if (skipped) *skipped = 0;
    if (drops.size() != services.size()) return std::nullopt;
    // Everything is taken apart into new conversations first; services changes only once the
    // whole reply has been read.
    std::vector<std::vector<TMess>> conversations(services.size());
    std::vector<bool> unseen(services.size(), false);
    bool wrote = false;
    std::size_t bad = 0;
    auto blocks = SplitBlocks(reply, services.size());
    if (!blocks) return std::nullopt;
    for (std::size_t i = 0; i < services.size(); ++i) {
        std::string_view block = (*blocks)[i];
        std::vector<TMess> mess = services[i].mess;
        mess.resize(mess.size() - std::min(drops[i], mess.size()));
        std::size_t cut = 0;
        std::vector<std::string_view> pieces = BlockPieces(block, cut);
        bad += cut;
        for (std::string_view entry : pieces) {
            // Only the block's first piece can lack a head; any piece's date may not exist.
            std::optional<platform::TDateTime> stime;
            if (StartsWithHead(entry))
                stime = ParseServerTime(entry.substr(kSenderLen + kIdLen, kSTimeLen));
            if (!stime) {
                ++bad;
                continue;
            }
            std::string local = LocalDateTimeText(*stime - ctx.serverTimeShift);
            std::string date = DateText(local);
            AppendDayHeader(mess, date, !ctx.loading);
            TMess row;
            row.Name = entry.substr(0, kSenderLen);
            row.IDmess = entry.substr(kSenderLen, kIdLen);
            row.STime = entry.substr(kSenderLen + kIdLen, kSTimeLen);
            row.MTime = local;
            row.Text = entry.substr(kEntryHead);
            if (!ctx.loading && !row.Name.empty() && row.Name != ctx.agentID) {
                row.UnRead = true;
                unseen[i] = true;
            }
            mess.push_back(std::move(row));
            wrote = true;
        }
        conversations[i] = std::move(mess);
    }
    for (std::size_t i = 0; i < services.size(); ++i) {
        services[i].mess = std::move(conversations[i]);
        if (unseen[i]) services[i].UnSeenMess = true;
    }
    if (skipped) *skipped = bad;
    return wrote;
}

namespace {
// Once per login: a server that keeps sending the same bad reply would fill the console every
// few seconds.
bool FirstThisLogin(std::atomic<std::uint64_t>& reported, std::uint64_t generation) {
    std::uint64_t before = reported.load();
    do {
        if (before == generation) return false;
    } while (!reported.compare_exchange_weak(before, generation));
    return true;
}
} // namespace

bool ReportSkippedPieces(std::size_t count, std::uint64_t generation) {
    if (count == 0 || !FirstThisLogin(gSkipReported, generation)) return false;
    std::fprintf(stderr,
                 "kalvo3: a message fetch held %zu piece(s) that are no message; skipped, the "
                 "other messages were taken\n",
                 count);
    return true;
}

bool ReportRefusedReply(std::uint64_t generation) {
    if (!FirstThisLogin(gRefusalReported, generation)) return false;
    std::fprintf(stderr, "kalvo3: a message fetch reply did not split into one block per "
                         "service; refused, nothing of it was taken\n");
    return true;
}

namespace {
// The fetch proper, without the notice.
bool FetchInto(std::vector<service>& services, std::stop_token stop, bool* complete) {
    if (complete) *complete = false;
    TFetchContext ctx;
    ctx.agentID = AgentID.get();
    ctx.now = platform::Now();
    ctx.serverTimeShift = ServerTimeShift.load();
    ctx.loading = MessagesLoading.load();
    // The request is built on a copy too: a conversation emptied for a fetch from 90 days back
    // stays as it was when the fetch fails.
    std::vector<service> work = services;
    std::vector<std::size_t> drops;
    std::string request = BuildFetchRequest(work, drops, ctx);
    TPosted posted = PostRequest(TScript::Chat, request, false, true, stop);
    if (!posted.ok) return false;
    std::size_t skipped = 0;
    auto wrote = ApplyFetchReply(posted.reply, work, drops, ctx, &skipped);
    if (!wrote) {
        ReportRefusedReply(SessionGeneration());
        return false;
    }
    ReportSkippedPieces(skipped, SessionGeneration());
    services = std::move(work);
    if (complete) *complete = true;
    return *wrote;
}

bool AnyUnseen(const std::vector<service>& services) {
    return std::any_of(services.begin(), services.end(),
                       [](const service& s) { return s.UnSeenMess; });
}
} // namespace

bool GetClientRefuseMessagesNew(std::vector<service>& services, std::stop_token stop,
                                bool* complete) {
    bool done = false;
    bool wrote = FetchInto(services, stop, &done);
    if (complete) *complete = done;
    // A failed fetch changes nothing, the notice included.
    if (!done) return false;
    if (AnyUnseen(services)) RunOnGuiThread([] { GetClientUi().UnseenMessages(); }, stop);
    return wrote;
}

bool MergeFetchedServices(const std::vector<service>& snapshot, const std::vector<service>& fetched,
                          std::uint64_t generation) {
    std::lock_guard lock(ServicesLock);
    // A login or log-out since the snapshot emptied the conversations on purpose.
    if (generation != gGeneration.load()) return false;
    for (service& live : Services) {
        auto byId = [&](const service& s) { return s.IDSrvc == live.IDSrvc; };
        auto f = std::find_if(fetched.begin(), fetched.end(), byId);
        auto s = std::find_if(snapshot.begin(), snapshot.end(), byId);
        if (f == fetched.end() || s == snapshot.end()) continue;

        std::vector<TMess> mess = f->mess;
        // Rows the fetch kept from the snapshot take the live unread marks (the GUI thread
        // clears them while the user reads).
        std::size_t kept = 0;
        while (kept < mess.size() && kept < s->mess.size() && mess[kept] == s->mess[kept])
            ++kept;
        for (std::size_t i = 0; i < kept && i < live.mess.size(); ++i)
            if (live.mess[i].IDmess == mess[i].IDmess && live.mess[i].Text == mess[i].Text)
                mess[i].UnRead = live.mess[i].UnRead;
        // Rows the GUI thread added during the fetch (messages the user sent) stay at the end,
        // unless the fetch already brought the server's copy of one.
        bool grewOnly =
            live.mess.size() > s->mess.size() &&
            std::equal(s->mess.begin(), s->mess.end(), live.mess.begin(),
                       [](const TMess& a, const TMess& b) {
                           return a.IDmess == b.IDmess && a.Text == b.Text && a.MTime == b.MTime;
                       });
        if (grewOnly) {
            const auto fetchedFrom = static_cast<std::ptrdiff_t>(kept);
            for (auto it = live.mess.begin() + static_cast<std::ptrdiff_t>(s->mess.size());
                 it != live.mess.end(); ++it) {
                // The day headers of what stays are made anew below.
                if (it->Name.empty()) continue;
                bool echoed = !it->IDmess.empty() &&
                              std::any_of(mess.begin() + fetchedFrom, mess.end(),
                                          [&](const TMess& m) { return m.IDmess == it->IDmess; });
                if (echoed) continue;
                AppendDayHeader(mess, DateText(it->MTime), false);
                mess.push_back(*it);
            }
        }
        // Unseen: what the user has not opened since, plus what this fetch brought.
        bool brought = std::any_of(mess.begin() + static_cast<std::ptrdiff_t>(kept), mess.end(),
                                   [](const TMess& m) { return m.UnRead && !m.Name.empty(); });
        live.mess = std::move(mess);
        live.UnSeenMess = live.UnSeenMess || brought;
    }
    return AnyUnseen(Services);
}

TFetchResult FetchMessagesCopy(std::stop_token stop) {
    TFetchResult r;
    // Taken together under the lock: a login between the two would mix sessions.
    {
        std::lock_guard lock(ServicesLock);
        r.generation = gGeneration.load();
        r.snapshot = Services;
    }
    r.fetched = r.snapshot;
    r.wrote = FetchInto(r.fetched, stop, &r.complete);
    // A worker told to end (log-out, exit) leaves the session data as it is.
    if (stop.stop_requested()) r.complete = false;
    return r;
}

bool MergeFetchResult(const TFetchResult& result) {
    if (!result.complete) return false;
    return MergeFetchedServices(result.snapshot, result.fetched, result.generation);
}

bool FetchMessages(std::stop_token stop) {
    TFetchResult r = FetchMessagesCopy(stop);
    if (!r.complete) return false;
    // The merge is the GUI thread's, as the message worker's is; a stop before it writes
    // nothing.
    bool unseen = false;
    if (!RunOnGuiThread([&] { unseen = MergeFetchResult(r); }, stop)) return false;
    if (unseen) RunOnGuiThread([] { GetClientUi().UnseenMessages(); }, stop);
    return r.wrote;
}

std::optional<platform::TDateTime> GetServerTimeShift() {
    auto server = GetServerDate();
    if (!server) return std::nullopt;
    double diff = platform::Now() - *server;
    return 0.125 - (diff - std::trunc(diff));
}

bool UpdateServerTimeShift() {
    auto shift = GetServerTimeShift();
    if (!shift) return false;
    ServerTimeShift = *shift;
    return true;
}
