// Main window: wires the panels together and the keyboard shortcuts.
import { initTopbar } from './topbar.js';
import { initPhoto } from './photo.js';
import { initPresets } from './presets.js';
import { initOptions } from './options.js';
import { initPrompts } from './prompts.js';
import { generate, initGenerate } from './generate.js';
import { initResults } from './results.js';
import { initEditorResults } from './editor.js';
import { initLayout, printSheet, saveSheet } from './layout.js';
import { closeHistory, historyOpen, initHistory } from './history.js';
import { initBackground } from './background.js';
import { initUpdate } from './update.js';
import { initCalibration } from './print_calibration.js';
import { initCompliance } from './compliance.js';
import { initExportOptions } from './output.js';
import { initLocalPhoto } from './local_photo.js';
import { initWorkflow } from './workflow.js';

initTopbar();
initPhoto();
initPresets();
initOptions();
initPrompts();
initGenerate();
initResults();
initEditorResults();
initLayout();
initHistory();
initBackground();
initUpdate();
initCalibration();
initCompliance();
initExportOptions();
initLocalPhoto();
initWorkflow();

function inDialog() {
    return Boolean(document.querySelector('dialog[open]'));
}

// Enter generates (outside text fields and buttons), Ctrl+P prints the sheet,
// Ctrl+S saves it, Esc closes the history drawer (dialogs close themselves).
document.addEventListener('keydown', (event) => {
    const key = event.key.toLowerCase();
    if ((event.ctrlKey || event.metaKey) && (key === 'p' || key === 's')) {
        event.preventDefault();
        if (inDialog()) return;
        if (key === 'p') printSheet();
        else saveSheet();
        return;
    }
    if (event.key === 'Escape' && historyOpen() && !inDialog()) {
        closeHistory();
        return;
    }
    if (event.key === 'Enter' && !event.ctrlKey && !event.altKey && !inDialog() && !historyOpen()) {
        const target = event.target;
        if (target.closest?.('textarea, button, a, select, input, summary, [role=button]')) return;
        event.preventDefault();
        generate();
    }
});
