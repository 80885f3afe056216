// The Disposition field of a receipt (message disposition notification),
// read as RFC 3798 and RFC 4130 write it. Every reader of receipts (AS2,
// S/MIME and AS1 tracking, health-insurance messaging) reads it here, so
// that one receipt never says one thing to one reader and another to the
// next.
//
//   Disposition: action-mode "/" sending-mode ";" type
//                [ "/" modifier *( "," modifier ) ]
//
// The field may be folded; blanks, tabs and comments in parentheses may
// stand around every separator (";", "/", ",", ":"); tokens are compared
// without regard to case. A modifier may carry a description after ":"
// (RFC 4130: "error: decryption-failed", "warning: duplicate-document",
// "Failure: unsupported MIC-algorithms"), which runs to the end of the
// field.
#pragma once

#include <string>
#include <string_view>

// What a disposition says of the delivery of the message.
enum class IssueMdn {
  illisible,  // no Disposition field, more than one, or one that does not read
  remis,      // processed, displayed, dispatched, deleted or denied; a warning
              // modifier says it was processed all the same
  echec,      // failed, or an "error" or "failure" modifier
};

struct DispositionMdn {
  IssueMdn issue = IssueMdn::illisible;
  std::string mode;   // "automatic-action/MDN-sent-automatically"
  // Type and modifiers on one line, without blanks or comments around the
  // separators, tokens lower-cased: "processed/error: decryption-failed".
  // Empty when the field does not read.
  std::string texte;
};

// Reads the Disposition field among the fields of a disposition
// notification (one field a line, CR LF or LF line ends, continuation
// lines starting with a blank or a tab).
DispositionMdn MDN_lit_disposition(std::string_view champs);
