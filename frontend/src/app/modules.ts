// The platform's modules and the side panel's own entries.

export interface ModuleDescriptor {
  id: string;
  label: string;
  icon: string;
  webPath: string | null;
  description: string;
}

export const modules: readonly ModuleDescriptor[] = [
  { id: "drive", label: "Drive", icon: "📁", webPath: null, description: "Synchronisation documentaire locale des espaces Norvane." },
  { id: "vorta", label: "Vorta", icon: "💬", webPath: "/vorta", description: "Conversations d'équipe et messagerie instantanée Norvane." },
  { id: "mail", label: "Mail", icon: "✉️", webPath: "/emails", description: "Boîte mail professionnelle connectée à Norvane." },
  { id: "todo", label: "Todo", icon: "✅", webPath: "/todos", description: "Tâches, rappels et listes partagées." },
  { id: "calendar", label: "Calendrier", icon: "📅", webPath: "/calendrier", description: "Agenda, rendez-vous et visioconférences." },
  { id: "documents", label: "Documents IA", icon: "✨", webPath: "/documents", description: "Documents, résumés et génération assistée par IA." },
];

export const panelEntries: readonly ModuleDescriptor[] = [
  { id: "preferences", label: "Préférences", icon: "⚙️", webPath: null, description: "Réglages de Norvane Desktop : compte, notifications, démarrage." },
  { id: "notifications", label: "Notifications", icon: "🔔", webPath: null, description: "Historique des notifications de Norvane Desktop (Vorta, Mail, Todo, Drive)." },
];

export function findModule(id: string): ModuleDescriptor {
  const found = modules.find((entry) => entry.id === id) ?? panelEntries.find((entry) => entry.id === id);
  if (!found) throw new Error(`Module inconnu : ${id}`);
  return found;
}
