// The user's notes (karuv_notes), a diary of the mobile app: one day, a
// title, a text and a mood code each; listed by month and title keywords,
// saved and deleted by their owner only.
#pragma once

#include "http/request.h"

namespace karuv::notes {

// POST /api/notes/list
http::Reply GetNotesList(http::Request& req);
// POST /api/notes/savenote
http::Reply SaveNote(http::Request& req);
// POST /api/notes/deletenote
http::Reply DeleteNote(http::Request& req);

}  // namespace karuv::notes
