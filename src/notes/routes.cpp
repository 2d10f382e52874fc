/*
 * Puts the list, save and delete handlers behind the one token guard the caller passes, as POST
 * routes.
 */
#include "notes/routes.h"

#include "notes/notes.h"

namespace karuv::notes {

void AddNotesRoutes(http::Router& r, const auth::GuardPair& token) {
  r.Add("POST", "/api/notes/list", auth::Guarded(token, GetNotesList));
  r.Add("POST", "/api/notes/savenote", auth::Guarded(token, SaveNote));
  r.Add("POST", "/api/notes/deletenote", auth::Guarded(token, DeleteNote));
}

}  // namespace karuv::notes
