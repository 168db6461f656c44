#pragma once
// A server's alias and tags, as its tenant sets them in a small form on the
// server's page (POST /tvx/server/<id>/labels with the page's token).

#include <string>
#include <string_view>

#include "base/error.h"
#include "central/http/fault.h"
#include "central/http/html.h"
#include "central/pages/page_body.h"
#include "central/history/tenant_store.h"
#include "central/store/fleet.h"
#include "central/store/store.h"

inline constexpr size_t kMaxAliasChars = 64;
inline constexpr size_t kMaxTags = 16;
// The form's fields: an alias of at most 64 characters (blanks around it
// dropped; no control or direction-changing characters, valid UTF-8), and
// at most 16 tags apart by commas or blanks, each kept once.
[[nodiscard]] Result<ServerLabels> parseServerLabels(std::string_view alias, std::string_view tags);

// The form, filled with the server's labels, for the server page of a
// server the signed-in tenant holds.
[[nodiscard]] Step<Html> serverLabelsForm(TenantStore& store, const PageSession& s, const std::string& server_id);
// Saves a posted form (its token already checked): back to the server page,
// or the form again with what is wrong (400).
[[nodiscard]] Step<PageBody> saveServerLabels(TenantStore& store, const PageSession& s, const std::string& server_id,
                                              const std::string& form_body);
