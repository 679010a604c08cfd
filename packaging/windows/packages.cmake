# Finishes the Windows packages once CPack has staged the files and made the
# .zip (CPACK_POST_BUILD_SCRIPTS runs this script, with the CPACK_ variables
# set, before the packages are copied to build/windows/packages):
# - the .zip is made again without the builder's user and group ids, which
#   CPack's zip writer records and CMake 3.25 cannot leave out;
# - the installer, device-console-VERSION-win64.msi, is built from the same
#   files with wixl; msibuild then adds what wixl 0.101 cannot express: the
#   PATH entry, and summary information that every build of the same sources
#   gets alike.
foreach(tool zip wixl msibuild)
  find_program(${tool} ${tool})
  if(NOT ${tool})
    message(FATAL_ERROR "The Windows packages need zip, wixl and msibuild: apt-get install zip wixl msitools")
  endif()
endforeach()
set(top ${CPACK_TOPLEVEL_DIRECTORY})
set(staged ${CPACK_TEMPORARY_DIRECTORY})
set(work ${top}/msi)
set(msi ${work}/${CPACK_PACKAGE_FILE_NAME}.msi)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# Both keep each file's time, and the installer its own dates: all the last
# commit's (CPACK_PROJECT_CONFIG_FILE sets SOURCE_DATE_EPOCH), in UTC.
set(ENV{TZ} UTC)
set(files device-console.exe README.txt LICENSE.txt)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  foreach(file IN LISTS files)
    execute_process(COMMAND touch --date=@$ENV{SOURCE_DATE_EPOCH} ${staged}/${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
string(TIMESTAMP date "%Y/%m/%d %H:%M:%S" UTC)

list(TRANSFORM files PREPEND ${CPACK_PACKAGE_FILE_NAME}/ OUTPUT_VARIABLE zipped)
file(REMOVE ${CPACK_PACKAGE_FILES})
execute_process(COMMAND ${zip} -q -9 -X -D ${CPACK_PACKAGE_FILES} ${zipped}
                WORKING_DIRECTORY ${top} COMMAND_ERROR_IS_FATAL ANY)

# One ProductCode per version: MajorUpgrade replaces an older version, and one
# version is never installed twice. One PackageCode per distinct package.
string(UUID product_code NAMESPACE ${CPACK_MSI_UPGRADE_CODE}
       NAME "ProductCode ${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)
set(contents "${CPACK_PACKAGE_VERSION}")
foreach(file IN LISTS files ITEMS ${CPACK_MSI_WXS})
  if(NOT IS_ABSOLUTE ${file})
    set(file ${staged}/${file})
  endif()
  file(SHA256 ${file} hash)
  string(APPEND contents " ${hash}")
endforeach()
string(UUID package_code NAMESPACE ${CPACK_MSI_UPGRADE_CODE} NAME "${contents}" TYPE SHA1 UPPER)

execute_process(
  COMMAND ${wixl} --arch x64 --output ${msi}
          -D Version=${CPACK_PACKAGE_VERSION}
          -D ProductCode=${product_code} -D UpgradeCode=${CPACK_MSI_UPGRADE_CODE}
          -D Manufacturer=${CPACK_PACKAGE_VENDOR} -D Description=${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
          -D License=${CPACK_MSI_LICENSE}
          ${CPACK_MSI_WXS}
  WORKING_DIRECTORY ${staged}
  COMMAND_ERROR_IS_FATAL ANY)

# msibuild imports a table from a file of that name in its folder.
file(WRITE ${work}/_SummaryInformation.idt
  "PropertyId\tValue\r\ni2\tl255\r\n_SummaryInformation\tPropertyId\r\n"
  "9\t{${package_code}}\r\n12\t${date}\r\n13\t${date}\r\n")
# The install folder joins the system PATH (*) on install (=) and leaves it
# on uninstall (-); "[~];" appends it to what is there.
execute_process(
  COMMAND ${msibuild} ${msi}
    -i _SummaryInformation.idt
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
    -q "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[~];[INSTALLDIR]', 'Client')"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  WORKING_DIRECTORY ${work}
  COMMAND_ERROR_IS_FATAL ANY)

file(COPY ${msi} DESTINATION ${CPACK_PACKAGE_DIRECTORY})
message(NOTICE "CPack: - package: ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi generated.")
