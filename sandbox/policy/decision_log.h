// The decision log: one JSON line per destination decision (and, under SBX_DEBUG, per debug
// event), appended to the file that the network policy names. The record layout is described
// in decision_record.h beside its writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/policy/ip_address.h"
#include "sandbox/policy/rules.h"

namespace sandbox::policy {

// Shared by every connection of a process; its writes never fail the caller. A logger whose file
// could not be opened (or that was given no path) drops every record.
class DecisionLogger;

// Never fails: a path that cannot be opened is reported once on standard error and gives a
// logger without a file.
std::shared_ptr<DecisionLogger> open_decision_logger(std::optional<std::string> path,
                                                     std::string session_id);

void log_decision(DecisionLogger& logger, std::string_view protocol, std::string_view host,
                  uint16_t port, std::span<const IpAddress> ips, Decision decision,
                  DecisionReason reason, std::optional<std::string> matched_rule);

void log_debug_event(DecisionLogger& logger, std::string message);

// "sbx-{pid}-{milliseconds since 1970}".
std::string generate_session_id();

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace sandbox::policy
