#include "lib/crate_networking/account/glimmets.hpp"

#include "platform/json/json.hpp"

namespace crate_networking {

const json::Record<GlimmetBalance>& json_description(const GlimmetBalance*) {
    static const json::Record<GlimmetBalance> r("GlimmetBalance", {
        json::field("current_balance", &GlimmetBalance::current_balance),
        json::field("total_earned", &GlimmetBalance::total_earned),
        json::field("total_spent", &GlimmetBalance::total_spent),
        json::field("transaction_count", &GlimmetBalance::transaction_count),
        json::field("last_transaction_at", &GlimmetBalance::last_transaction_at),
    });
    return r;
}

const json::Record<TransactionReference>& json_description(const TransactionReference*) {
    static const json::Record<TransactionReference> r("TransactionReference", {
        json::field("id", &TransactionReference::id),
        json::field("type", &TransactionReference::type),
    });
    return r;
}

const json::Record<Transaction>& json_description(const Transaction*) {
    static const json::Record<Transaction> r("Transaction", {
        json::field("id", &Transaction::id),
        json::field("amount", &Transaction::amount),
        json::field("formatted_amount", &Transaction::formatted_amount),
        json::field("transaction_type", &Transaction::transaction_type),
        json::field("description", &Transaction::description),
        json::field("balance_after", &Transaction::balance_after),
        json::field("reference", &Transaction::reference),
        json::field("metadata", &Transaction::metadata),
        json::field("created_at", &Transaction::created_at),
        json::field("credit", &Transaction::credit),
        json::field("debit", &Transaction::debit),
    });
    return r;
}

const json::Record<TransactionSummary>& json_description(const TransactionSummary*) {
    static const json::Record<TransactionSummary> r("TransactionSummary", {
        json::field("transactions", &TransactionSummary::transactions),
        json::field("current_balance", &TransactionSummary::current_balance),
        json::field("total_pages", &TransactionSummary::total_pages),
        json::field("current_page", &TransactionSummary::current_page),
        json::field("total_count", &TransactionSummary::total_count),
    });
    return r;
}

const json::Record<ProfileBalanceResponse>& json_description(const ProfileBalanceResponse*) {
    static const json::Record<ProfileBalanceResponse> r("ProfileBalanceResponse", {
        json::field("code", &ProfileBalanceResponse::code),
        json::field("message", &ProfileBalanceResponse::message),
        json::field("balance", &ProfileBalanceResponse::balance),
    });
    return r;
}

const json::Record<TransactionResponse>& json_description(const TransactionResponse*) {
    static const json::Record<TransactionResponse> r("TransactionResponse", {
        json::field("code", &TransactionResponse::code),
        json::field("message", &TransactionResponse::message),
        json::field("summary", &TransactionResponse::summary),
    });
    return r;
}

const json::Record<ClaimGlimmetsResponse>& json_description(const ClaimGlimmetsResponse*) {
    static const json::Record<ClaimGlimmetsResponse> r("ClaimGlimmetsResponse", {
        json::field("code", &ClaimGlimmetsResponse::code),
        json::field("message", &ClaimGlimmetsResponse::message),
        json::field("new_balance", &ClaimGlimmetsResponse::new_balance),
    });
    return r;
}

ProfileBalanceResponse deserialize_profile_balance_response(std::string_view body) {
    return json::read<ProfileBalanceResponse>(body);
}
TransactionResponse deserialize_transaction_response(std::string_view body) {
    return json::read<TransactionResponse>(body);
}
ClaimGlimmetsResponse deserialize_claim_glimmets_response(std::string_view body) {
    return json::read<ClaimGlimmetsResponse>(body);
}

std::string serialize_profile_balance_response(const ProfileBalanceResponse& response) {
    return json::write(json::kind<ProfileBalanceResponse>(), response);
}
std::string serialize_transaction_response(const TransactionResponse& response) {
    return json::write(json::kind<TransactionResponse>(), response);
}
std::string serialize_claim_glimmets_response(const ClaimGlimmetsResponse& response) {
    return json::write(json::kind<ClaimGlimmetsResponse>(), response);
}

}  // namespace crate_networking
