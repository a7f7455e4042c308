; The Marrowfen Connect installer for Windows (makensis 3, 64-bit stub).
;   makensis -DVERSION=0.3.4 -DSTAGE=<staged files> -DOUTFILE=<setup.exe> -DICON=<app.ico> marrowfen-connect.nsi
; (scripts/windows/installer.sh stages the files and runs it.)
;
; Installs for the current user without administrator rights, under
; %LOCALAPPDATA%\Programs\Marrowfen Connect, or for all users under
; %ProgramFiles%\Marrowfen Connect with /AllUsers (administrators only).
; Silent with /S. Further options:
;   /StartAtSignIn=yes|no  the Run value (default: yes on a first install; on an
;                          upgrade, as it was)
;   /D=<folder>            the program folder (last on the command line)
; The uninstaller keeps the settings and the sign-in token unless the user
; chooses to remove them too (silently: /RemoveSettings), with the log files.
;
; Running copies of the installation are ended through their own stop before
; their files are replaced or removed, and by their process handle only after
; that: marrowfen-setup-helper.exe, unpacked into the installer's own
; temporary folder and run by its full path, does both (nothing is run by a
; bare name, which the search path would resolve: the folder of the program
; that starts it, then its working folder, the installation's own). An all-users folder gets an ACL of its own (the helper again),
; so that a folder chosen with /D= does not take what its parent allows.
; The finish page offers to open the program only when Setup runs with the
; user's own rights: never for all users, where Setup runs elevated and the
; desktop would too (holding the session's one-desktop lock).

Target amd64-unicode
Unicode true
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
SetCompressor /SOLID lzma
SetCompressorDictSize 64

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT "Marrowfen Connect"
!define PUBLISHER "Quenmark, Inc."
!define DESKTOP_EXE "marrowfen-connect-desktop.exe"
!define CONSOLE_EXE "marrowfen-connect.exe"
!define HELPER_EXE "marrowfen-setup-helper.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MarrowfenConnect"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define RUN_VALUE "Marrowfen Connect"
; The program's own settings folder and its Credential Manager entries.
!define SETTINGS_DIR "$APPDATA\Marrowfen Connect"
; The desktop's log files, under the local application data.
!define LOCAL_DIR "$LOCALAPPDATA\Marrowfen Connect"
!define CREDENTIAL_FILTER "Marrowfen Printer Connect/*"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Open ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION OpenDesktop
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var AllUsers      ; 1 for an installation for all users
Var RegRoot       ; the registration's root, shown in messages
Var Upgrade       ; 1 when an installation was found
Var NoDesktopStart ; 1 when the finish page must not start the desktop

; --- Mode and folder ----------------------------------------------------------

!macro SELECT_MODE un
Function ${un}SelectMode
  ${GetParameters} $R0
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ; The uninstaller serves the installation it lies in.
  !if "${un}" == "un."
    ${If} ${FileExists} "$INSTDIR\all-users"
      StrCpy $AllUsers 1
    ${EndIf}
  !endif
  ${If} $AllUsers == 1
    UserInfo::GetAccountType
    Pop $R1
    ${If} $R1 != "Admin"
      MessageBox MB_ICONSTOP "Installing ${PRODUCT} for all users needs administrator rights." /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    SetShellVarContext all
    StrCpy $RegRoot "HKLM"
  ${Else}
    SetShellVarContext current
    StrCpy $RegRoot "HKCU"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro SELECT_MODE ""
!insertmacro SELECT_MODE "un."

; Reads the registration of the current mode into $R2 (the folder, or empty).
!macro READ_REGISTRATION
  ${If} $AllUsers == 1
    ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${Else}
    ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
!macroend


; --- A running copy -------------------------------------------------------------

; Sets $R8 to 1 when FILE exists and cannot be opened for writing, as a
; running program's file cannot.
!macro IN_USE FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $R7 "${FILE}" a
    ${If} ${Errors}
      StrCpy $R8 1
    ${Else}
      FileClose $R7
    ${EndIf}
  ${EndIf}
!macroend

; The helper, in the installer's own temporary folder.
!macro UNPACK_HELPER
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${HELPER_EXE}" "${STAGE}\setup\${HELPER_EXE}"
!macroend

; Files of a running program cannot be replaced: such a copy is closed first,
; after asking (silently: without asking), through its own stop (the
; desktop's Quit, Ctrl-Break to a console copy), so that a job in flight is
; reported; what is still running after that is ended by its process handle.
; Only this installation's programs run by this user in this session are
; touched: another user's copy of an all-users installation stays, and Setup
; ends without replacing the files it holds.
!macro CLOSE_RUNNING_COPY un
Function ${un}CloseRunningCopy
  StrCpy $R8 0
  !insertmacro IN_USE "$INSTDIR\bin\${DESKTOP_EXE}"
  !insertmacro IN_USE "$INSTDIR\bin\${CONSOLE_EXE}"
  ${If} $R8 == 0
    Return
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. It will be closed to continue." /SD IDOK IDOK close
  Abort "${PRODUCT} is still running."
  close:
  DetailPrint "Closing the running ${PRODUCT}"
  !insertmacro UNPACK_HELPER
  nsExec::ExecToLog '"$PLUGINSDIR\${HELPER_EXE}" stop "$INSTDIR"'
  Pop $R6
  ; A program's files stay in use for a moment after it has ended.
  StrCpy $R5 0
  ${Do}
    StrCpy $R8 0
    !insertmacro IN_USE "$INSTDIR\bin\${DESKTOP_EXE}"
    !insertmacro IN_USE "$INSTDIR\bin\${CONSOLE_EXE}"
    ${If} $R8 == 0
      Return
    ${EndIf}
    ${If} $R5 >= 20
      ${ExitDo}
    ${EndIf}
    Sleep 250
    IntOp $R5 $R5 + 1
  ${Loop}
  !if "${un}" == "un."
    Abort "${PRODUCT} could not be closed."
  !else
    MessageBox MB_ICONSTOP "${PRODUCT} could not be closed. Quit it from its tray icon and run Setup again." /SD IDOK
    SetErrorLevel 5
    Quit
  !endif
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

; --- Installation ---------------------------------------------------------------

!macro WRITE_REGISTRATION ROOT
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\${DESKTOP_EXE},0"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "EstimatedSize" $R0
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoRepair" 1
!macroend


Section "${PRODUCT}" SEC_PROGRAM
  SectionIn RO
  ; For all users the folder is made (or taken) with an ACL of its own before
  ; anything is written into it.
  ${If} $AllUsers == 1
    !insertmacro UNPACK_HELPER
    nsExec::ExecToLog '"$PLUGINSDIR\${HELPER_EXE}" protect "$INSTDIR"'
    Pop $R0
    ${If} $R0 != 0
      MessageBox MB_ICONSTOP "Setup could not make the folder $INSTDIR safe for all users." /SD IDOK
      SetErrorLevel 5
      Quit
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  Call CloseRunningCopy
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\bin\${DESKTOP_EXE}"
  File "${STAGE}\bin\${CONSOLE_EXE}"
  SetOutPath "$INSTDIR\share\marrowfen-connect\assets"
  File "${STAGE}\share\marrowfen-connect\assets\*.png"
  SetOutPath "$INSTDIR"
  ${If} $AllUsers == 1
    FileOpen $R0 "$INSTDIR\all-users" w
    FileClose $R0
  ${Else}
    Delete "$INSTDIR\all-users"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\bin\${DESKTOP_EXE}" "" "$INSTDIR\bin\${DESKTOP_EXE}" 0 \
    SW_SHOWNORMAL "" "Print warehouse labels from the Marrowfen service"

  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  ${If} $AllUsers == 1
    !insertmacro WRITE_REGISTRATION HKLM
  ${Else}
    !insertmacro WRITE_REGISTRATION HKCU
  ${EndIf}
SectionEnd


; The same value as the tray's "Start at Login": the quoted desktop program,
; for the user who installs.
Section "Start ${PRODUCT} when I sign in" SEC_START_AT_SIGN_IN
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\bin\${DESKTOP_EXE}"'
  DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
SectionEnd

Section "-StartAtSignInOff"
  ${IfNot} ${SectionIsSelected} ${SEC_START_AT_SIGN_IN}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

; --- The finish page -------------------------------------------------------------

; Sets $NoDesktopStart: 1 for all users, or when Setup runs elevated beside a
; limited token of the same user (the shell's), whose desktop it should be.
Function DecideDesktopStart
  StrCpy $NoDesktopStart 0
  ${If} $AllUsers == 1
    StrCpy $NoDesktopStart 1
    Return
  ${EndIf}
  Push $0
  Push $1
  Push $2
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r0) i .r1'  ; TOKEN_QUERY
  ${If} $1 != 0
    ; TokenElevationType (18): 2 is the elevated half of a split token.
    System::Call 'advapi32::GetTokenInformation(p r0, i 18, *i .r2, i 4, *i .r1) i .r1'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 != 0
    ${AndIf} $2 == 2
      StrCpy $NoDesktopStart 1
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function FinishPageShow
  ${If} $NoDesktopStart == 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function OpenDesktop
  ${If} $NoDesktopStart != 1
    Exec '"$INSTDIR\bin\${DESKTOP_EXE}"'
  ${EndIf}
FunctionEnd

; Runs after the sections above, whose indexes it uses.
Function .onInit
  Call SelectMode
  Call DecideDesktopStart
  !insertmacro READ_REGISTRATION
  StrCpy $Upgrade 0
  ${If} $R2 != ""
    StrCpy $Upgrade 1
  ${EndIf}
  ; /D= has already set the folder; otherwise an upgrade keeps its folder.
  ${If} $INSTDIR == ""
    ${If} $R2 != ""
      StrCpy $INSTDIR $R2
    ${ElseIf} $AllUsers == 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}

  ; Start at sign-in: asked for, or kept as it is on an upgrade, or on.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/StartAtSignIn=" $R1
  ${If} ${Errors}
    StrCpy $R1 "yes"
    ${If} $Upgrade == 1
      ReadRegStr $R3 HKCU "${RUN_KEY}" "${RUN_VALUE}"
      ${If} $R3 == ""
        StrCpy $R1 "no"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $R1 == "no"
    !insertmacro UnselectSection ${SEC_START_AT_SIGN_IN}
  ${EndIf}
FunctionEnd

; --- Uninstallation ------------------------------------------------------------

Function un.onInit
  Call un.SelectMode
FunctionEnd

; Removes the Credential Manager's entries of the program (this user's).
Function un.RemoveCredentials
  System::Call 'advapi32::CredEnumerateW(w "${CREDENTIAL_FILTER}", i 0, *i .R1, *p .R2) i .R0'
  ${If} $R0 == 0
    Return
  ${EndIf}
  StrCpy $R3 0
  ${DoWhile} $R3 < $R1
    IntPtrOp $R4 $R3 * 8
    IntPtrOp $R4 $R2 + $R4
    System::Call "*$R4(p .R5)"
    System::Call "*$R5(i, i .R7, w .R6)"
    System::Call 'advapi32::CredDeleteW(w R6, i R7, i 0) i .R0'
    DetailPrint "Removed the credential $R6"
    IntOp $R3 $R3 + 1
  ${Loop}
  System::Call 'advapi32::CredFree(p R2)'
FunctionEnd

Section "Uninstall"
  SetOutPath "$TEMP"
  Call un.CloseRunningCopy
  Delete "$INSTDIR\bin\${DESKTOP_EXE}"
  Delete "$INSTDIR\bin\${CONSOLE_EXE}"
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\share\marrowfen-connect\assets\*.png"
  RMDir "$INSTDIR\share\marrowfen-connect\assets"
  RMDir "$INSTDIR\share\marrowfen-connect"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\all-users"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"
  ${If} $AllUsers == 1
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}

  ; The settings and the token stay unless the user asks otherwise.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RemoveSettings" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Also remove your ${PRODUCT} settings and sign-in from this computer?" /SD IDNO IDYES remove
    Goto done
  ${EndIf}
  remove:
  SetShellVarContext current
  RMDir /r "${SETTINGS_DIR}"
  RMDir /r "${LOCAL_DIR}\logs"
  RMDir "${LOCAL_DIR}"
  Call un.RemoveCredentials
  done:
SectionEnd
