<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AppDelegate</name>
    <message>
        <source>Copyright © 2026 Corvana. All rights reserved.</source>
        <translation>Copyright © 2026 Corvana. Alle Rechte vorbehalten.</translation>
    </message>
    <message>
        <source>The registration process could not be completed</source>
        <translation>Die Registrierung konnte nicht abgeschlossen werden</translation>
    </message>
    <message>
        <source>The registration process has been completed or has timed out.</source>
        <translation>Die Registrierung wurde bereits abgeschlossen oder ist abgelaufen.</translation>
    </message>
    <message>
        <source>Start again</source>
        <translation>Neu beginnen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>The sign-in could not be completed</source>
        <translation>Die Anmeldung konnte nicht abgeschlossen werden</translation>
    </message>
    <message>
        <source>The browser returned no sign-in code. Please sign in again.</source>
        <translation>Der Browser hat keinen Anmeldecode zurückgegeben. Bitte melden Sie sich erneut an.</translation>
    </message>
    <message>
        <source>The registration could not be saved</source>
        <translation>Die Registrierung konnte nicht gespeichert werden</translation>
    </message>
    <message>
        <source>The sign-in succeeded, but the registration could not be stored in the keyring. Make sure the keyring is unlocked, then register again.</source>
        <translation>Die Anmeldung war erfolgreich, aber die Registrierung konnte nicht im Schlüsselbund gespeichert werden. Stellen Sie sicher, dass der Schlüsselbund entsperrt ist, und registrieren Sie sich dann erneut.</translation>
    </message>
    <message>
        <source>The registration process completed successfully</source>
        <translation>Die Registrierung wurde erfolgreich abgeschlossen</translation>
    </message>
    <message>
        <source>You can now submit your print jobs.</source>
        <translation>Sie können jetzt Ihre Druckaufträge senden.</translation>
    </message>
    <message>
        <source>This computer is registered with %1.</source>
        <translation>Dieser Computer ist bei %1 registriert.</translation>
    </message>
    <message>
        <source>This computer is not registered.</source>
        <translation>Dieser Computer ist nicht registriert.</translation>
    </message>
    <message>
        <source>The sign-in cannot be completed while the keyring is locked. Choose Unlock to unlock it, then the sign-in goes on.</source>
        <translation>Die Anmeldung kann nicht abgeschlossen werden, solange der Schlüsselbund gesperrt ist. Wählen Sie „Entsperren“, dann geht die Anmeldung weiter.</translation>
    </message>
    <message>
        <source>The sign-in needs the desktop&apos;s keyring (a Secret Service), and none is running. Start it, then choose Try again.</source>
        <translation>Die Anmeldung braucht den Schlüsselbund der Arbeitsumgebung (einen Secret Service), und es läuft keiner. Starten Sie ihn und wählen Sie dann „Erneut versuchen“.</translation>
    </message>
    <message>
        <source>The sign-in cannot be completed while the keyring does not answer. Make sure it is running, then choose Try again.</source>
        <translation>Die Anmeldung kann nicht abgeschlossen werden, solange der Schlüsselbund nicht antwortet. Stellen Sie sicher, dass er läuft, und wählen Sie dann „Erneut versuchen“.</translation>
    </message>
</context>
<context>
    <name>VPAPI</name>
    <message>
        <source>An error occurred while attempting to contact the server</source>
        <translation>Beim Verbinden mit dem Server ist ein Fehler aufgetreten</translation>
    </message>
    <message>
        <source>Server is not responding</source>
        <translation>Der Server antwortet nicht</translation>
    </message>
    <message>
        <source>An unexpected error occured.</source>
        <translation>Ein unerwarteter Fehler ist aufgetreten.</translation>
    </message>
    <message>
        <source>An unexpected error occured</source>
        <translation>Ein unerwarteter Fehler ist aufgetreten</translation>
    </message>
    <message>
        <source>The upload could not be completed because the upload destination is not a URL</source>
        <translation>Das Hochladen konnte nicht abgeschlossen werden, weil das Ziel keine URL ist</translation>
    </message>
    <message>
        <source>The upload could not be completed.</source>
        <translation>Das Hochladen konnte nicht abgeschlossen werden.</translation>
    </message>
</context>
<context>
    <name>VPRegistrationController</name>
    <message>
        <source>Nubis Print Registration</source>
        <translation>Nubis Print Registrierung</translation>
    </message>
    <message>
        <source>Register this computer with Nubis Print</source>
        <translation>Diesen Computer bei Nubis Print registrieren</translation>
    </message>
    <message>
        <source>Choose your registration server, then sign in with your account in the browser.</source>
        <translation>Wählen Sie Ihren Registrierungsserver und melden Sie sich dann im Browser mit Ihrem Konto an.</translation>
    </message>
    <message>
        <source>Sign &amp;out</source>
        <translation>&amp;Abmelden</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>&amp;Wiederholen</translation>
    </message>
    <message>
        <source>Load the list of servers again</source>
        <translation>Die Liste der Server erneut laden</translation>
    </message>
    <message>
        <source>host or host:port</source>
        <translation>Host oder Host:Port</translation>
    </message>
    <message>
        <source>&amp;Server:</source>
        <translation>&amp;Server:</translation>
    </message>
    <message>
        <source>C&amp;ustom server:</source>
        <translation>&amp;Eigener Server:</translation>
    </message>
    <message>
        <source>Sign in with &amp;Google</source>
        <translation>Mit &amp;Google anmelden</translation>
    </message>
    <message>
        <source>Sign in with &amp;Microsoft</source>
        <translation>Mit &amp;Microsoft anmelden</translation>
    </message>
    <message>
        <source>Sign-in link</source>
        <translation>Anmeldelink</translation>
    </message>
    <message>
        <source>Cop&amp;y</source>
        <translation>&amp;Kopieren</translation>
    </message>
    <message>
        <source>Sign-in &amp;link:</source>
        <translation>Anmelde&amp;link:</translation>
    </message>
    <message>
        <source>Busy</source>
        <translation>Beschäftigt</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>Abbre&amp;chen</translation>
    </message>
    <message>
        <source>The sign-in link was copied. Open it in your browser to continue.</source>
        <translation>Der Anmeldelink wurde kopiert. Öffnen Sie ihn in Ihrem Browser, um fortzufahren.</translation>
    </message>
    <message>
        <source>Select...</source>
        <translation>Auswählen...</translation>
    </message>
    <message>
        <source>Custom...</source>
        <translation>Eigener...</translation>
    </message>
    <message>
        <source>Loading servers…</source>
        <translation>Server werden geladen…</translation>
    </message>
    <message>
        <source>The server tried was %1.</source>
        <translation>Versucht wurde der Server %1.</translation>
    </message>
    <message>
        <source>Registration is unavailable</source>
        <translation>Registrierung ist nicht verfügbar</translation>
    </message>
    <message>
        <source>Registration could not be completed at this time, please try again.</source>
        <translation>Die Registrierung konnte derzeit nicht abgeschlossen werden, bitte versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>The list of servers could not be loaded.</source>
        <translation>Die Liste der Server konnte nicht geladen werden.</translation>
    </message>
    <message>
        <source>The server address is not valid</source>
        <translation>Die Serveradresse ist ungültig</translation>
    </message>
    <message>
        <source>Enter a host name or host:port, for example print.example.com:8443.</source>
        <translation>Geben Sie einen Hostnamen oder Host:Port ein, zum Beispiel print.example.com:8443.</translation>
    </message>
    <message>
        <source>Starting the sign-in…</source>
        <translation>Die Anmeldung wird gestartet…</translation>
    </message>
    <message>
        <source>The sign-in could not be started</source>
        <translation>Die Anmeldung konnte nicht gestartet werden</translation>
    </message>
    <message>
        <source>The sign-in code could not be saved in the keyring. Make sure the keyring is unlocked, then try again.</source>
        <translation>Der Anmeldecode konnte nicht im Schlüsselbund gespeichert werden. Stellen Sie sicher, dass der Schlüsselbund entsperrt ist, und versuchen Sie es dann erneut.</translation>
    </message>
    <message>
        <source>The browser could not be started.</source>
        <translation>Der Browser konnte nicht gestartet werden.</translation>
    </message>
    <message>
        <source>Copy the sign-in link shown in the window and open it in any browser to continue.</source>
        <translation>Kopieren Sie den im Fenster angezeigten Anmeldelink und öffnen Sie ihn in einem beliebigen Browser, um fortzufahren.</translation>
    </message>
    <message>
        <source>Waiting for the sign-in in your browser…</source>
        <translation>Warten auf die Anmeldung in Ihrem Browser…</translation>
    </message>
    <message>
        <source>Completing the registration…</source>
        <translation>Die Registrierung wird abgeschlossen…</translation>
    </message>
    <message>
        <source>Completing the registration… The application ends once it is saved.</source>
        <translation>Die Registrierung wird abgeschlossen… Die Anwendung endet, sobald sie gespeichert ist.</translation>
    </message>
    <message>
        <source>Registered with %1</source>
        <translation>Registriert bei %1</translation>
    </message>
    <message>
        <source>Registered with %1 as %2</source>
        <translation>Registriert bei %1 als %2</translation>
    </message>
    <message>
        <source>The registration could not be removed</source>
        <translation>Die Registrierung konnte nicht entfernt werden</translation>
    </message>
    <message>
        <source>Make sure the keyring is unlocked, then try again.</source>
        <translation>Stellen Sie sicher, dass der Schlüsselbund entsperrt ist, und versuchen Sie es dann erneut.</translation>
    </message>
    <message>
        <source>Signed out.</source>
        <translation>Abgemeldet.</translation>
    </message>
    <message>
        <source>Cancel sign-&amp;in</source>
        <translation>Anmeldung a&amp;bbrechen</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Wiederholen</translation>
    </message>
    <message>
        <source>The sign-in was cancelled.</source>
        <translation>Die Anmeldung wurde abgebrochen.</translation>
    </message>
    <message>
        <source>No keyring (Secret Service) answers on this desktop, so a registration can be neither read nor stored.</source>
        <translation>In dieser Arbeitsumgebung antwortet kein Schlüsselbund (Secret Service); eine Registrierung kann daher weder gelesen noch gespeichert werden.</translation>
    </message>
    <message>
        <source>The keyring is locked, so the registration cannot be read.</source>
        <translation>Der Schlüsselbund ist gesperrt; die Registrierung kann daher nicht gelesen werden.</translation>
    </message>
    <message>
        <source>The server is unavailable at the moment</source>
        <translation>Der Server ist im Moment nicht verfügbar</translation>
    </message>
    <message>
        <source>No answer came from the server.</source>
        <translation>Vom Server kam keine Antwort.</translation>
    </message>
    <message>
        <source>The server answered with HTTP status %1.</source>
        <translation>Der Server antwortete mit dem HTTP-Status %1.</translation>
    </message>
    <message>
        <source>The server said: %1</source>
        <translation>Meldung des Servers: %1</translation>
    </message>
    <message>
        <source>Please try again later.</source>
        <translation>Bitte versuchen Sie es später noch einmal.</translation>
    </message>
    <message>
        <source>The keyring is locked</source>
        <translation>Der Schlüsselbund ist gesperrt</translation>
    </message>
    <message>
        <source>The keyring could not be read</source>
        <translation>Der Schlüsselbund konnte nicht gelesen werden</translation>
    </message>
    <message>
        <source>Try again</source>
        <translation>Erneut versuchen</translation>
    </message>
    <message>
        <source>No keyring is available</source>
        <translation>Kein Schlüsselbund verfügbar</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>Entsperren</translation>
    </message>
    <message>
        <source>The sign-in cannot be started while the keyring is locked. Choose Unlock to unlock it, then the sign-in starts again.</source>
        <translation>Die Anmeldung kann nicht begonnen werden, solange der Schlüsselbund gesperrt ist. Wählen Sie „Entsperren“, dann beginnt die Anmeldung erneut.</translation>
    </message>
</context>
</TS>
