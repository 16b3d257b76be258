#pragma once
// The routes through which the interface manages RunningHub API keys:
// /api/rh-keys (list, add), /api/rh-keys/<id> (rename or replace, delete),
// /api/rh-keys/<id>/select, and /api/config (whether a key exists; save a
// single key). Refusals answer {"success": false, "message": text}: 400 for a
// refused value, 404 for an unknown id, 500 when secret.key can neither be
// used nor replaced. The balance routes /api/rh-keys/balances
// (every key's, failures per key) and /api/account-balance (the active key's;
// {"success": false, "error": text} with 400 without a key, 502 when the query
// fails) ask RunningHub.
namespace fotaro {
class HttpFrame;
}

namespace fotaro::generation {

void register_rh_key_routes(HttpFrame& frame);

}  // namespace fotaro::generation
