/*
 * Keeps the token in a fixed, zero-terminated buffer behind a mutex: the constructor seeds the
 * placeholder, Replace overwrites it whole, and Current copies it out.
 */
#include "api/token_store.h"

#include <algorithm>

namespace morvane {

TokenStore::TokenStore() {
    std::copy(kTokenPlaceholder.begin(), kTokenPlaceholder.end(), m_token.begin());
}

std::string TokenStore::Current() const {
    const std::lock_guard lock(m_lock);
    return m_token.data();
}

bool TokenStore::Replace(std::string_view token) {
    token = token.substr(0, token.find('\0'));
    if (token.size() > kTokenStoreSize - 1)
        return false;
    const std::lock_guard lock(m_lock);
    m_token.fill('\0');
    std::copy(token.begin(), token.end(), m_token.begin());
    return true;
}

}  // namespace morvane
