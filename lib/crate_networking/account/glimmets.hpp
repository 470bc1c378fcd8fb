#pragma once
// The account currency (glimmets): the balance, the transaction history and
// the claim answer, with their envelopes. Readers take a whole body and throw
// json::Error; writers give compact JSON text with every key.

#include "lib/crate_networking/json_fwd.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crate_networking {

struct GlimmetBalance {
    std::int32_t current_balance = 0;
    std::int32_t total_earned = 0;
    std::int32_t total_spent = 0;
    std::int32_t transaction_count = 0;
    std::string last_transaction_at;
};

struct TransactionReference {
    std::int32_t id = 0;
    std::optional<std::string> type;
};

struct Transaction {
    std::int32_t id = 0;
    std::int32_t amount = 0;
    std::string formatted_amount;
    std::string transaction_type;
    std::string description;
    std::int32_t balance_after = 0;
    std::optional<TransactionReference> reference;
    // Written in the map's order; a repeated key keeps its later value.
    std::optional<std::map<std::string, std::string>> metadata;
    std::string created_at;
    bool credit = false;
    bool debit = false;
};

struct TransactionSummary {
    std::vector<Transaction> transactions;
    std::int32_t current_balance = 0;
    std::int32_t total_pages = 0;
    std::int32_t current_page = 0;
    std::int32_t total_count = 0;
};

struct ProfileBalanceResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<GlimmetBalance> balance;
};

struct TransactionResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<TransactionSummary> summary;
};

struct ClaimGlimmetsResponse {
    std::int32_t code = 0;
    std::string message;
    std::optional<std::int32_t> new_balance;
};

const json::Record<GlimmetBalance>& json_description(const GlimmetBalance*);
const json::Record<TransactionReference>& json_description(const TransactionReference*);
const json::Record<Transaction>& json_description(const Transaction*);
const json::Record<TransactionSummary>& json_description(const TransactionSummary*);
const json::Record<ProfileBalanceResponse>& json_description(const ProfileBalanceResponse*);
const json::Record<TransactionResponse>& json_description(const TransactionResponse*);
const json::Record<ClaimGlimmetsResponse>& json_description(const ClaimGlimmetsResponse*);

ProfileBalanceResponse deserialize_profile_balance_response(std::string_view body);
TransactionResponse deserialize_transaction_response(std::string_view body);
ClaimGlimmetsResponse deserialize_claim_glimmets_response(std::string_view body);

std::string serialize_profile_balance_response(const ProfileBalanceResponse& response);
std::string serialize_transaction_response(const TransactionResponse& response);
std::string serialize_claim_glimmets_response(const ClaimGlimmetsResponse& response);

}  // namespace crate_networking
