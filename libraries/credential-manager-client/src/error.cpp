/*
 * Creates the error kinds specific to this client and turns errors into text. Kinds that clients
 * have in common get their wording from shared_text, and the switch here covers the rest.
 */
#include "zorvan/credential_manager_client/error.hpp"

#include "zorvan/rpc_client/duration_text.hpp"

namespace zorvan::credential_manager_client {

using Error = CredentialManagerError;

Error Error::credential_not_found(std::string text) {
    return with_text(Kind::CredentialNotFound, std::move(text));
}
Error Error::access_denied(std::string text) {
    return with_text(Kind::AccessDenied, std::move(text));
}
Error Error::protocol_error(std::string text) {
    return with_text(Kind::ProtocolError, std::move(text));
}
Error Error::service_unavailable() {
    return Error(Kind::ServiceUnavailable);
}
// Stores the duration itself; to_string formats it only when the text is needed.
Error Error::request_timeout(std::chrono::nanoseconds after) {
    return with_duration(Kind::RequestTimeout, after);
}

std::string Error::to_string() const {
    if (auto shared = shared_text()) return *std::move(shared);
    switch (kind_) {
        case Kind::RequestTimeout:
            return "Request timeout after " + rpc_client::format_duration(duration_);
        case Kind::CredentialNotFound:
            // The text is just the credential id, as the client passes it, so the prefix is needed
            // to make a sentence.
            return "Credential not found: " + text_;
        case Kind::AccessDenied:
            return "Access denied: " + text_;
        case Kind::ServiceUnavailable:
            return "Credential manager unavailable";
        case Kind::ProtocolError:
            return "Protocol error: " + text_;
        default:
            break;
    }
    // Reached only for a kind that neither shared_text nor the switch knows, which then prints as
    // nothing.
    return {};
}

// Writes the text unescaped; the client's log calls pass it through log_escaped instead.
std::ostream& operator<<(std::ostream& out, const CredentialManagerError& error) {
    return out << error.to_string();
}

}  // namespace zorvan::credential_manager_client
