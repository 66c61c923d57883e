/*
 * Builds the updater's French messages: two fixed sentences and functions that place a detail,
 * directory, platform, version or size cap inside a sentence. signature_covers_other goes through
 * bad_signature, so it carries that prefix as well.
 */
#pragma once
// The updater's French texts, shown by the page after "Mise à jour impossible : ".
#include <string>

namespace norvane::update::texts {

// Inline variables give one object across every file that includes this header.
inline const std::string kInstalling = "Une installation de mise à jour est déjà en cours.";
inline const std::string kStopping = "Norvane Desktop s'arrête : la mise à jour n'a pas été faite.";

// The directory is inserted exactly as given.
inline std::string not_replaceable(const std::string& dir) {
  return "Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier (" + dir +
         ") : mettez-le à jour avec le gestionnaire de paquets de votre système.";
}
inline std::string feed_unreachable(const std::string& detail) { return "Flux de mise à jour injoignable : " + detail; }
inline std::string feed_unreadable(const std::string& detail) { return "Flux de mise à jour illisible : " + detail; }
inline std::string no_package_for(const std::string& platform) {
  return "Le flux de mise à jour ne propose aucun paquet pour cette plateforme (" + platform + ").";
}
inline std::string not_offered(const std::string& version) {
  return "La version " + version + " n'est pas celle que propose le flux de mise à jour.";
}
inline std::string download_failed(const std::string& detail) {
  return "Téléchargement de la mise à jour impossible : " + detail;
}
// The cap is written in decimal bytes: 104857600 gives "(104857600 octets)".
inline std::string too_large(unsigned long long cap) {
  return "Le paquet de mise à jour dépasse la taille permise (" + std::to_string(cap) + " octets).";
}
inline std::string bad_signature(const std::string& detail) {
  return "Signature de la mise à jour invalide : " + detail;
}
// The signature is genuine but made for another release or platform. The comment is shown without
// its control characters (minisign's default one holds a tab).
inline std::string signature_covers_other(const std::string& covered, const std::string& expected) {
  // Works on a copy; each byte below 0x20, and DEL, becomes one space, so "a\tb" shows as "a b",
  // while bytes from 0x80 up, parts of UTF-8 letters, are kept. The expected text is not filtered.
  std::string shown = covered;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return bad_signature("elle couvre « " + shown + " » et non « " + expected + " »");
}
inline std::string bad_package(const std::string& detail) { return "Paquet de mise à jour invalide : " + detail; }
inline std::string install_failed(const std::string& detail) {
  return "Installation de la mise à jour impossible : " + detail;
}
inline std::string bad_settings(const std::string& detail) { return "Réglages de mise à jour invalides : " + detail; }

}  // namespace norvane::update::texts
