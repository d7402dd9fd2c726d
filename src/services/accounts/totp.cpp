/*
 * Makes and checks time-based sign-in codes. match_totp decodes the stored base32 secret, turns
 * the time into a step number and compares the typed code with hotp_code for the neighbouring
 * steps. verify_totp_once then passes the matched step to TotpReplayGuard, which refuses a step
 * not newer than the user's last one; verify_totp skips that check. The guard's map is the only
 * shared state, and its mutex covers each access.
 */
#include "services/accounts/totp.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include "core/utf8.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kCodeDigits = 6;
// Above this many remembered users, stale entries are swept on insert.
constexpr std::size_t kGuardSweepAbove = 4096;

// Gives 0 for bytes that cannot start a sequence: continuation bytes 0x80 to 0xBF, the overlong
// leads 0xC0 and 0xC1, and 0xF5 upwards.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Base32 value of one character, -1 for "skip", -2 for "not allowed".
int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    // The digits follow the 26 letters, so '2' is 26 and '7' is 31.
    if (c >= '2' && c <= '7') return c - '2' + 26;
    if (c == '=' || c == ' ' || (c >= '\t' && c <= '\r')) return -1;
    return -2;
}

}  // namespace

std::string generate_totp_secret() { return base32_encode(random_bytes(20)); }

std::optional<std::string> decode_totp_secret(std::string_view secret) {
    std::string key;
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < secret.size();) {
        const auto lead = static_cast<unsigned char>(secret[i]);
        if (lead >= 0x80) {
            // Only Unicode white space may appear outside ASCII; it is skipped.
            const std::size_t n = utf8_sequence_length(lead);
            // The length check comes before substr, which would otherwise shorten a sequence cut
            // off at the end without complaint.
            if (n == 0 || i + n > secret.size()) return std::nullopt;
            const std::string_view seq = secret.substr(i, n);
            if (!utf8::is_valid(seq) || !utf8::trim(seq).empty()) return std::nullopt;
            i += n;
            continue;
        }
        const int v = base32_value(secret[i++]);
        if (v == -2) return std::nullopt;
        if (v == -1) continue;
        // At most 7 bits wait from earlier characters, so 12 bits are live here and the mask only
        // drops ones already written. For "MY", 12 and 24 give 408 with 10 bits; shifting out the
        // 2 spare bits leaves 102, the byte 'f'.
        acc = ((acc << 5) | static_cast<unsigned>(v)) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            key += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A single character carries only 5 bits and yields no byte, so it ends here like an empty
    // secret.
    if (key.empty()) return std::nullopt;
    return key;
}

std::string hotp_code(std::string_view key, std::uint64_t counter, int digits) {
    // Nine digits is the limit because 10^9 still fits the 32-bit modulus below and 10^10 does
    // not.
    if (digits < 1 || digits > 9) throw std::invalid_argument("hotp_code: digits must be 1..9");
    std::array<char, 8> msg{};
    for (int k = 7; k >= 0; --k) {
        msg[k] = static_cast<char>(counter & 0xFF);
        counter >>= 8;
    }
    const std::string mac = hmac_sha1(key, std::string_view(msg.data(), msg.size()));
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[k])); };
    // The low four bits of the last byte choose an offset from 0 to 15, so the four bytes read end
    // at index 18 at most, inside the 20 bytes of a SHA-1 MAC.
    const std::size_t o = byte(mac.size() - 1) & 0x0F;
    // Clearing the top bit keeps the number within 31 bits, as HOTP requires, so signed and
    // unsigned implementations agree.
    const std::uint32_t number =
        ((byte(o) & 0x7F) << 24) | (byte(o + 1) << 16) | (byte(o + 2) << 8) | byte(o + 3);
    std::uint32_t modulus = 1;
    for (int k = 0; k < digits; ++k) modulus *= 10;
    std::string out(static_cast<std::size_t>(digits), '0');
    std::uint32_t value = number % modulus;
    // Digits are filled from the right over a string of zeros, which keeps leading zeros: 42
    // becomes "000042".
    for (int k = digits - 1; k >= 0; --k) {
        out[static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out;
}

std::int64_t totp_step(std::int64_t unix_seconds) {
    // Seconds 30 to 59 fall in step 1, and 60 begins step 2.
    return unix_seconds < 0 ? 0 : unix_seconds / kTotpPeriodSeconds;
}

std::optional<std::int64_t> match_totp(std::string_view secret, std::string_view code, std::int64_t now_unix) {
    secret = utf8::trim(secret);
    code = utf8::trim(code);
    if (secret.empty()) return std::nullopt;
    if (code.size() != kCodeDigits) return std::nullopt;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto key = decode_totp_secret(secret);
    if (!key) return std::nullopt;

    const std::int64_t t = totp_step(now_unix);
    for (std::int64_t offset : {-1, 0, 1}) {
        // In step 0 the previous step would be -1 and wrap to a huge counter in the unsigned cast;
        // it is clamped to 0 instead.
        const std::int64_t counter = std::max<std::int64_t>(t + offset, 0);
        // The step itself is returned, not just success, because the replay guard needs to record
        // which one was used.
        if (constant_time_equal(hotp_code(*key, static_cast<std::uint64_t>(counter)), code)) return counter;
    }
    return std::nullopt;
}

bool verify_totp(std::string_view secret, std::string_view code, std::int64_t now_unix) {
    return match_totp(secret, code, now_unix).has_value();
}

bool verify_totp(std::string_view secret, std::string_view code) {
    return verify_totp(secret, code, unix_now_seconds());
}

std::string otpauth_uri(std::string_view account_label, std::string_view secret) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "otpauth://totp/";
    out += kTotpIssuer;
    out += ':';
    for (unsigned char c : account_label) {
        // Explicit ASCII ranges keep the result independent of the locale; '@' becomes "%40", and
        // a multi-byte character is encoded byte by byte.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    out += "?secret=";
    // Unlike the label, the secret goes in unescaped, which suits the letters and digits from
    // generate_totp_secret.
    out += secret;
    out += "&issuer=";
    out += kTotpIssuer;
    // These literals must stay in line with kCodeDigits, kTotpPeriodSeconds and the HMAC used in
    // hotp_code, or an authenticator app would compute different codes.
    out += "&algorithm=SHA1&digits=6&period=30";
    return out;
}

// Comparison and update share one lock, so two requests with the same code cannot both pass. Once
// step 101 is accepted, the code of step 100 is refused even while match_totp still tolerates it.
bool TotpReplayGuard::accept_step(std::int64_t user, std::int64_t step) {
    std::lock_guard lock(mutex_);
    auto it = last_.find(user);
    if (it != last_.end()) {
        if (step <= it->second) return false;
        it->second = step;
        return true;
    }
    // The threshold starts a sweep and is not a cap: when the records are all recent, none is
    // erased and the map grows further.
    if (last_.size() >= kGuardSweepAbove) {
        // Accepted steps are never older than (current step - 1) and `step`
        // is at most (current step + 1), so a record below step - 2 can no
        // longer refuse anything.
        for (auto i = last_.begin(); i != last_.end();) {
            i = i->second < step - 2 ? last_.erase(i) : std::next(i);
        }
    }
    last_.emplace(user, step);
    return true;
}

void TotpReplayGuard::forget(CallerId caller) {
    std::lock_guard lock(mutex_);
    // Without this, a step accepted under the old secret would also refuse a code of the new
    // secret from that step.
    last_.erase(caller.value);
}

std::optional<std::int64_t> TotpReplayGuard::last_step(UserId user) const {
    std::lock_guard lock(mutex_);
    auto it = last_.find(user.value);
    if (it == last_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, UserId user, std::string_view secret,
                                             std::string_view code, std::int64_t now_unix) {
    auto step = match_totp(secret, code, now_unix);
    // The guard is asked only after a match, so a wrong code never changes the user's last step.
    if (!step || !guard.accept(user, *step)) return std::nullopt;
    return step;
}

std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, CallerId caller, std::string_view secret,
                                             std::string_view code, std::int64_t now_unix) {
    auto step = match_totp(secret, code, now_unix);
    if (!step || !guard.accept(caller, *step)) return std::nullopt;
    return step;
}

std::optional<std::int64_t> verify_totp_once(TotpReplayGuard& guard, UserId user, std::string_view secret,
                                             std::string_view code) {
    return verify_totp_once(guard, user, secret, code, unix_now_seconds());
}

}  // namespace pagelark::services
