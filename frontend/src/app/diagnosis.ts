import type { SyncStatus } from "../commands";

/** The failed card's text: what the local Drive can tell while the web application is away. */
export function offlineDiagnosisText(status: SyncStatus | null): string {
  if (!status) {
    return "Norvane web ne répond pas. Le diagnostic Drive local reste disponible en attendant le retour réseau.";
  }
  if (status.state === "offline") {
    return "Norvane web est indisponible et le Drive local est hors ligne : les actions seront reprises au retour réseau.";
  }
  if (status.pending_uploads > 0 || status.pending_downloads > 0) {
    return `Norvane web est indisponible. Drive garde ${status.pending_uploads} envoi(s) et ${status.pending_downloads} réception(s) en attente.`;
  }
  if (status.conflicts > 0 || status.errors > 0) {
    return `Norvane web est indisponible. Drive signale ${status.conflicts} conflit(s) et ${status.errors} erreur(s) à traiter.`;
  }
  return "Norvane web ne répond pas. Le Drive local reste consultable et la synchronisation reprendra dès que possible.";
}
