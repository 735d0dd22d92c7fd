// The sections of the page, in the order of the navigation. Each is a module under sections/ that exports
// { id, title, route, capability, mount }: route is its hash route, capability the boot object's flag it needs
// (null when it needs none), and mount(element, boot) draws it.
import home from './sections/home.js';
import account from './sections/account.js';
import computerUse from './sections/computer_use.js';
import applications from './sections/applications.js';
import emergencyShortcut from './sections/emergency_shortcut.js';
import personalRuntimes from './sections/personal_runtimes.js';
import updates from './sections/updates.js';
import settings from './sections/settings.js';

export const sections = [home, account, computerUse, applications, emergencyShortcut, personalRuntimes, updates, settings];
