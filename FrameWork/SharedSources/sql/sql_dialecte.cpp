// Literals of the three dialects: quoted texts and dates.
#include <cstring>
#include <string>

#include "sql_interne.h"

namespace {

// Characters pos..pos+largeur-1 of the text, left-justified and padded with
// blanks to largeur (the "%-n.ns" of the date forms).
void champ(std::string& out, std::string_view t, size_t pos, size_t largeur) {
  std::string_view part = pos < t.size() ? t.substr(pos, largeur) : std::string_view{};
  out.append(part);
  out.append(largeur - part.size(), ' ');
}

}  // namespace

std::string sql_DateDeveloppee(const char* date) {
  std::string_view t = date ? std::string_view(date) : std::string_view{};
  const size_t n = t.size();
  std::string out;
  out.reserve(19);
  if (n >= 1 && n <= 14) {
    champ(out, t, 0, 4);
    out += '-';
    if (n >= 5) champ(out, t, 4, 2); else out += "01";
    out += '-';
    if (n >= 7) champ(out, t, 6, 2); else out += "01";
    out += ' ';
    if (n >= 9) champ(out, t, 8, 2); else out += "00";
    out += ':';
    if (n >= 11) champ(out, t, 10, 2); else out += "00";
    out += ':';
    if (n >= 13) champ(out, t, 12, 2); else out += "00";
    return out;
  }
  if (n == 19) {  // DD/MM/YYYY hh:mm:ss, any separators
    champ(out, t, 6, 4);
    out += '-';
    champ(out, t, 3, 2);
    out += '-';
    champ(out, t, 0, 2);
    out += ' ';
    champ(out, t, 11, 2);
    out += ':';
    champ(out, t, 14, 2);
    out += ':';
    champ(out, t, 17, 2);
    return out;
  }
  return "1970-01-01 00:00:00";
}

bool sql_LitteralTexte(int type, std::string_view valeur, std::string& out) {
  out.clear();
  out += '\'';
  for (char c : valeur) {
    switch (c) {
      case '\'':
        out += "''";
        break;
      case '\\':
        // MySQL reads backslash escapes inside literals; the other two don't.
        out += type == SQL_BASE_MYSQL ? "\\\\" : "\\";
        break;
      case '\0':
        // A raw zero byte would end the text for some client paths.
        if (type == SQL_BASE_MYSQL) out += "\\0"; else out += c;
        break;
      default:
        out += c;
    }
  }
  if (out.size() - 1 > SQL_TAILLE_VALEUR) {
    out.clear();
    return false;
  }
  out += '\'';
  return true;
}

bool sql_LitteralDate(int type, const char* date, std::string& out) {
  const size_t n = date ? std::strlen(date) : 0;
  // SQL Server takes YYYYMMDD unchanged inside its style-120 conversion.
  std::string corps = (type == SQL_BASE_MSSQL && (n == 7 || n == 8))
                          ? std::string(date)
                          : sql_DateDeveloppee(date);
  // The date text still goes through the quoting: a stray quote in a date
  // from outside can never end the literal.
  std::string lit;
  if (!sql_LitteralTexte(type, corps, lit)) return false;
  switch (type) {
    case SQL_BASE_ORACLE:
      out = "TIMESTAMP " + lit;
      break;
    case SQL_BASE_MSSQL:
      out = "convert(datetime, " + lit + ", 120)";
      break;
    default:
      out = std::move(lit);
  }
  return true;
}
