// Every reply parser of the agent script on the same bytes: USERAUTH, RINGCONFORM, GETNAME,
// GETSERVICEPARTNER, GETDATE, CONFORMREGISTRATION, and the number and date readers.
#include "service/SendRequest.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);

    TUserAuthReply auth = ParseUserAuthReply(reply);
    // A Good reply must give every service a 32-character code and a 36-character IDSrvc.
    if (auth.kind == TReplyKind::Good) {
        for (const service& s : auth.services)
            if (s.code.size() != 32 || s.IDSrvc.size() != 36) std::abort();
    } else if (!auth.services.empty()) {
        std::abort(); // a rejected reply hands nothing over
    }

    TRingConformReply ring = ParseRingConformReply(reply);
    // A ring reply that is not Good must leave number at -1.
    if (ring.kind != TReplyKind::Good && ring.number != -1) std::abort();

    TGetNameReply name = ParseGetNameReply(reply);
    const TUserProfile& p = name.profile;
    // Each profile field is held to its cap of 20, 100 or 200 characters, whatever the reply
    // holds.
    if (p.Surname.size() > 100 || p.GivenName.size() > 100 || p.Patronymic.size() > 100 ||
        p.Field4.size() > 100 || p.Field5.size() > 20 || p.Organization.size() > 200 ||
        p.Field7.size() > 200 || p.Remainder.size() > 100)
        std::abort();

    TPartnerInfo partner = ParseServicePartnerReply(reply);
    if (partner.Title.size() > 50 || partner.Address.size() > 200 || partner.EMail.size() > 50 ||
        partner.Phone.size() > 20)
        std::abort();

    auto date = ParseServerDateReply(reply);
    // The negated range test also aborts on a NaN date, because NaN fails both comparisons.
    if (date && !(*date >= -693594.0 && *date <= 2958466.0)) std::abort();

    // These parsers are only run for crashes, and their results are dropped.
    ParseConformRegistrationReply(reply);
    ParseInt32(reply);
    ParseDateTimeText(reply);
    return 0;
}
