import { appStore, useAppStore } from "../app/store";
import { PathText } from "./PathText";
import { signOutAndReset } from "./signOut";

/** Account, device and folder as the page learnt them at its start; sign-out. */
export function SettingsScreen() {
  const session = useAppStore((s) => s.session);
  const config = useAppStore((s) => s.config);

  const signOut = () =>
    signOutAndReset().catch((failure) => console.warn("[Norvane Drive] déconnexion impossible", failure));

  return (
    <section class="card">
      <h1>Paramètres</h1>
      <dl class="settings-list">
        <div>
          <dt>Compte</dt>
          <dd>{session?.user_email ?? "—"}</dd>
        </div>
        <div>
          <dt>Appareil</dt>
          <dd>{config?.device_name ?? "—"}</dd>
        </div>
        <div>
          <dt>Dossier synchronisé</dt>
          <dd>{config?.sync_root ? <PathText path={config.sync_root} /> : "non défini"}</dd>
        </div>
        <div>
          <dt>API</dt>
          <dd>{config ? <code>{config.api_base_url}</code> : "—"}</dd>
        </div>
        <div>
          <dt>Intervalle de synchronisation</dt>
          <dd>{config ? `${config.poll_interval_secs} s` : "—"}</dd>
        </div>
      </dl>
      <div class="actions">
        <button type="button" class="secondary" onClick={() => appStore.getState().setScreen("files")}>
          Fichiers locaux
        </button>
        <button type="button" onClick={() => appStore.getState().setScreen("status")}>
          Retour
        </button>
        <button type="button" class="danger" onClick={() => void signOut()}>
          Se déconnecter
        </button>
      </div>
    </section>
  );
}
